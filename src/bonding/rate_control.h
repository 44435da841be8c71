// Link rate control: once per control cycle QLN_CLIENT::Update_Link (declared
// with the client record in tunnel/client.h) ages a link's send and receive
// measures and derives its sending capacity, its loss ceiling, its receiving
// capacity and the smoothed amount of data in flight.
//
// Speeds are bytes per second, drops smoothed missing bytes per second, all as
// 32-bit floats in the link record.  Runs under the main lock.
#pragma once

// Fixed fall of download_drops per cycle, whatever the decay: ten per second
// of cycle length (0.1 at the default 10 ms cycle).
double Drops_Decrease();
