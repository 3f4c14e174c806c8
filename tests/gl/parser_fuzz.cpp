// Any text: parse it, copy and print the tree, release both.
#include <cstdint>
#include <cstdio>
#include <string>

#include "gl/parser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static FILE* sink = fopen("/dev/null", "we");
  std::string text(reinterpret_cast<const char*>(data), size);
  oc::Node* tree = oc::parse_node(text.c_str());
  if (tree) {
    oc::Node* copy = oc::copy_node(tree);
    if (sink) oc::print_node(copy, sink);
    oc::free_node(copy);
    oc::free_node(tree);
  }
  return 0;
}
