// qz -r: the files under a directory.
#ifndef QZ_PROGRAMS_QZ_WALK_H
#define QZ_PROGRAMS_QZ_WALK_H

#include <functional>

// Calls `visit` with the path of every regular file under DIR, directory by
// directory in name order. Symbolic links are not followed, and neither they
// nor other files that are not regular are visited. The names of each
// directory are read before any of them is visited, so that the outputs
// made meanwhile are not visited in turn. A directory that cannot be read
// is one line; the walk goes on. Returns false when any directory or any
// visit failed.
bool walk_tree(const char* dir, const std::function<bool(const char*)>& visit);

#endif
