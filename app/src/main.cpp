/*
 * Raises the open-files limit, then runs the product program until the process ends.
 */
#include <kestrivon/app/open_files_limit.hpp>
#include <kestrivon/app/startup.hpp>

int main(int argc, char** argv) {
  kestrivon::app::raise_open_files_limit();
  kestrivon::app::run(argc, argv, kestrivon::app::product_parts());
}
