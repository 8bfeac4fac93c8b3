// The product with its map server moved: the end-to-end tests run a map server of their own on
// the loopback interface and tell this build where it listens and which certificate to trust
// (KESTRIVON_TEST_MAP_SERVER, KESTRIVON_TEST_MAP_CA_FILE). Everything else is the product.
#include <kestrivon/app/open_files_limit.hpp>
#include <kestrivon/app/startup.hpp>
#include <kestrivon/maps/network.hpp>

#include <cstdlib>

using namespace kestrivon;

int main(int argc, char** argv) {
  app::raise_open_files_limit();
  app::ProgramParts parts = app::product_parts();
  parts.register_state = [product = parts.register_state](desktop::AppHandle& app) {
    maps::MapServerSettings settings = maps::builtin_server_settings();
    if (const char* base = std::getenv("KESTRIVON_TEST_MAP_SERVER")) settings.server_bases = {base};
    if (const char* ca_file = std::getenv("KESTRIVON_TEST_MAP_CA_FILE")) settings.ca_file = ca_file;
    app.manage(std::make_shared<maps::MapServerSettings>(std::move(settings)));
    product(app);
  };
  app::run(argc, argv, std::move(parts));
}
