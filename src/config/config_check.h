// Checks of configuration lines: values that do not read fully as the form
// their key takes, ports out of range, malformed link, device, address and key
// words.  The loader reports what it finds on standard error (once per load,
// and on a reload only when it changed), and `braidhub --check` walks a
// configuration with these checks without opening any device or socket.
#pragma once

#include <stdio.h>

#include "config/config.h"

typedef char CONFIG_WORD[CONFIG_LINE_MAX + 2];

// Called once per problem with its text, "<KEY>: <what is wrong>".
typedef void (*CONFIG_PROBLEM_FN)(void *ctx, const char *text);

// Problems of one line split as the loader splits it (w[0] the key, then up
// to ten values).  An unknown key counts only when report_unknown is set (the
// first load already prints its own line for it).  Returns how many.
int Config_Line_Problems(const CONFIG_WORD *w, int report_unknown, CONFIG_PROBLEM_FN fn, void *ctx);

// Set by the composition root: 1 when hex is a valid device-proof key (a
// point of the curve).  Null: only the 80 hex digits are checked.
extern int (*Config_ECC_Key_Check)(const char *hex);

// Reporting of one whole load by the loader.  Begin before the main file,
// Line for every line that is not a comment, End after the last line.  End
// prints the problems on standard error on the first load, and on a reload
// only when they differ from the last load's; on a reload it also names the
// start-only keys whose lines differ from the first load's (not applied).
void Config_Report_Begin();
void Config_Report_Line(const char *fname, int line_no, const CONFIG_WORD *w);
void Config_Report_End(int first_load);

// What a check of the configuration files found beside its problems: the
// users and rules files it names and the device names the rules may use.
struct CONFIG_CHECK_RESULT {
    int problems;
    char users_file[1000];
    char rules_file[1000];
    char names[12][50];  // link device names, then the tun, nat and tap names
    int n_names;
};
// Reads fname and its includes as the first load would, applying nothing and
// opening no device or socket; prints "<file>:<line>: <problem>" to out for
// each problem (and "<file>: cannot read: ..." for files that cannot be read).
void Config_Check(const char *fname, FILE *out, CONFIG_CHECK_RESULT *res);
