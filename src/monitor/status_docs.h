// Response bodies of the status server: the info document (build constants,
// settings, live-object counters), the list document (connected clients,
// optionally one client with its established links) and the help text.
// The layout (member order, quoting, number formats, line breaks) is what
// monitoring tools parse; keep it byte for byte.
#pragma once

#define HTTP_BODY_SIZE 65000  // response body buffer, bytes, including the final zero byte

// Each writes its document into buf (HTTP_BODY_SIZE bytes) as text ended by a
// zero byte and never runs past the buffer: an entry that would not fit is
// left out whole.  Result: the text length.
int Fill_HTTP_Info(char *buf);
// par: "list" for every connected client without links, "list=<hex id>" for
// that client with its established links.  Takes the main lock while it walks
// the client table.
int Fill_HTTP_List(char *par, char *buf);
int Fill_HTTP_Help(char *buf);

// Appends to a document buffer of HTTP_BODY_SIZE bytes.
struct DOC_WRITER {
    char *buf;
    int len;  // text length so far; buf[len] is always 0
};
// Appends the formatted text whole, or nothing when it would not fit (the
// buffer is left as it was).  1 when appended.
int doc_put(DOC_WRITER *w, const char *format, ...) __attribute__((format(printf, 2, 3)));
