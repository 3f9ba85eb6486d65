// The request operations' shared text routine: the white-space trimmer that the version
// objects, the job control and the list builders use on values taken from requests and replies.
#pragma once

// Trims text in place: trailing white space (blank, tab, newline, vertical tab, form feed,
// carriage return) is cut by a NUL after the last other character, and the result points at
// the first other character, so the text itself keeps its leading white space. An empty or
// all-blank text becomes empty and the result is the text itself. NULL gives NULL.
char* be_request_trim_white_space(char* text);
