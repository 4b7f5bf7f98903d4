// qz -l: a table of the blocks and sizes of qz files.
#ifndef QZ_PROGRAMS_QZ_LIST_H
#define QZ_PROGRAMS_QZ_LIST_H

// Lists each file on standard output under a header, with a total line
// when more than one was listed; a file that cannot be listed gets its
// message instead. False when any failed.
bool list_files(const char* const* files, int count);

#endif
