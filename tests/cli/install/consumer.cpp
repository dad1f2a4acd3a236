// Built against an installed quorlane with find_package(quorlane): the C++ API end to end.
#include <cstdio>
#include <quorlane.hpp>

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  try {
    quorlane::Client client(argv[1]);
    quorlane::Pool pool = client.create_pool("cpp-consumer");
    pool.append_json(R"({"from":"c++"})", {"installed"});
    std::puts(pool.get_json(1).c_str());
  } catch (const quorlane::Error& e) {
    std::fprintf(stderr, "consumer: %s\n", e.what());
    return 1;
  }
  return 0;
}
