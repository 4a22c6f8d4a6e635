#include "kestovane_client_lib/run.hpp"

int main() {
  return kestovane_client_lib::run();
}
