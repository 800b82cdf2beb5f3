// vorla_server's process entry.
#include <cstdio>

int main(int argc, char** argv) {
  std::puts("vorla_server");
  return 0;
}
