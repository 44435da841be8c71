// Per-cycle ageing of a link's rate measures and the limits derived from them.
#include "bonding/rate_control.h"

#include "config/settings.h"
#include "devices/qln_link.h"
#include "tunnel/client.h"

double Drops_Decrease() { return CONTROL_SLEEP_INTERVAL / 1000000.0 * 10.0; }

// diff_time is the cycle's decay factor, 1 - dt for a cycle of dt seconds (0
// when dt > 1).  The per-packet additions elsewhere add whole lengths to the
// short-memory speeds and length / DROPS_FADE to the long-memory ones, so with
// this decay the fields read as bytes per second.
void QLN_CLIENT::Update_Link(QLN_LINK *link, float diff_time) {
    float k_time = 1.0f - diff_time;
    float diff_time_drops = 1.0f - k_time / DROPS_FADE;

    double drops = link->download_drops * diff_time_drops - Drops_Decrease();
    link->download_drops = drops < 0 ? 0.0f : (float)drops;
    link->download_speed *= diff_time;

    // A cut of 5 % for every cycle in which the client reports more losses than before.
    if (link->upload_drops_last < link->upload_drops) link->upload_speed_limit *= 0.95;
    link->upload_drops_last = link->upload_drops;

    link->upload_speed *= diff_time;
    link->upload_real_speed *= diff_time;
    link->upload_requested_speed *= diff_time_drops;

    // In flight: what each connection sent and the client has not confirmed;
    // a confirmation beyond what was sent counts as nothing in flight.
    float in_flight = (float)(link->conn_tcp.get_gap() + link->conn_udp.get_gap());
    link->current_queue += (in_flight - link->current_queue) * k_time;

    if (link->upload_speed_limit < link->upload_real_speed)
        link->upload_speed_limit +=
            (link->upload_real_speed - link->upload_speed_limit) * diff_time / UPDATE_LINK_SPEED_RISE_TIME;
    if (link->download_speed_limit < link->download_speed)
        link->download_speed_limit +=
            (link->download_speed - link->download_speed_limit) * diff_time / UPDATE_LINK_SPEED_RISE_TIME;
    if (link->download_drops > link->download_speed * LINK_MEASURE_DROPS_LIMIT)
        link->download_speed_limit +=
            (link->download_speed - link->download_speed_limit) * diff_time / UPDATE_LINK_SPEED_FALL_TIME;

    // Ceiling from the client's losses: none below the lower threshold, 20 %
    // head-room above the requested speed in the dead band, 70 % of what got
    // through above the upper threshold.
    float current_drops = link->upload_drops > 0 ? link->upload_drops : 0.0f;
    float q = link->upload_requested_speed + 1;
    float drops_ratio = current_drops / q;
    if (drops_ratio > DROP_RATIO_THRESHOLD) {
        float m = (q - current_drops) * DROP_SPEED_DECREASE;
        link->upload_max_speed = m < 0 ? 1.0f : m;
    } else if (drops_ratio > DROP_RATIO_THRESHOLD_OFF) {
        float m = DROP_SPEED_INCREASE * q;
        if (m > link->upload_max_speed) link->upload_max_speed = m;
    } else {
        link->upload_max_speed = -1;
    }
}
