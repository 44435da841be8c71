// The build's identity beside SOFT_VERSION: the git description of the
// sources it was built from, defined by a file the build generates
// (cmake/git_describe.cmake).
#pragma once

// "git describe --always --dirty --tags" at build time, or a text saying
// that git was not available.
extern const char BUILD_DESCRIPTION[];
