#include <kestrivon/app/startup.hpp>

int main(int argc, char** argv) { kestrivon::app::run(argc, argv, kestrivon::app::product_parts()); }
