// The small document root the fuzz targets serve, made afresh in a temporary
// folder when a target starts, and the plain model of it that the targets
// check the server against.
//
// Single-threaded: a target makes the tree once, before its first input.
#ifndef FUZZ_DOC_TREE_H
#define FUZZ_DOC_TREE_H

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "http/loop_context.h"

namespace fuzz {

enum class NodeKind { File, Folder, Fifo };

struct Node {
    NodeKind kind;
    mode_t mode;
    std::string content;  // files only
};

// The loop every target's records belong to: its root is the tree, its
// epoll instance the target's own.
loop_context& target_loop();

// Makes the tree, points the target loop's root at it, and removes it at
// exit. Returns the
// model: every name below the root (without a leading slash) and what it
// names, links already followed.
const std::map<std::string, Node>& make_doc_tree();

// A target's start: the trace goes nowhere (it would only slow the runs
// down), and the tree is made.
void start_target();

// The status the server must answer `target` (a zero-terminated request
// target beginning with '/') with: 200, 400, 403 or 404. A 200 names the
// file it serves through `served`. The target is cut where a path buffer of
// `path_size` bytes (the default build's, unless told) cuts it.
int expected_status(const char* target, const Node** served);
int expected_status(const char* target, const Node** served, size_t path_size);

// Contents of every file in the tree, for recognising a served body.
bool is_some_file(const std::string& body);

// The error bodies, byte for byte as the server sends them.
const std::string& error_body(int status);

// A small deterministic generator: the same input always cuts and drains the
// same way, so a crash replays.
class Cuts {
  public:
    Cuts(const uint8_t* data, size_t size);
    // A number in [1, limit].
    size_t next(size_t limit);

  private:
    uint64_t state_;
};

// What a real client would have sent: the request target of a request line
// at the start of `bytes`, or else the bytes themselves as a target.
std::string target_of(const uint8_t* data, size_t size);

}  // namespace fuzz

#endif  // FUZZ_DOC_TREE_H
