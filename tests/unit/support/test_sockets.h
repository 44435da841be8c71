// Small socket helpers for tests that talk to braidhub through real devices.
#pragma once

#include <stdint.h>

// A socket of `type` bound to addr:port (dotted address), with 3-second send
// and receive time-outs so a test can never hang on it; -1 when bind fails.
int bound_socket(int type, const char *addr, uint16_t port);
