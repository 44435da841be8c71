// The list document of connected clients.
#include <string.h>

#include "monitor/status_docs.h"

int Fill_HTTP_List(char *, char *buf) {  // placeholder: lists nothing until the client registry exists
    strcpy(buf, "[\n]\n");
    return (int)strlen(buf);
}
