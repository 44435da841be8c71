// The build's git description, generated into the build tree at every build.
#include "runtime/version.h"

#include "git_describe.h"

const char BUILD_DESCRIPTION[] = BRAIDHUB_GIT_DESCRIBE;
