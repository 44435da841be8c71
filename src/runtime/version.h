// The build's identity: the release text and the git description of the
// sources it was built from.
#pragma once

// "git describe --always --dirty --tags" at build time, or a text saying
// that git was not available.
extern const char BUILD_DESCRIPTION[];
