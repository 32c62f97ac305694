/*
 * Reads the arguments from left to right into an Options that starts with the defaults, stopping
 * at the first one it cannot use; a repeated name option keeps its last value.
 */
#include "virtual_apc/options.hpp"

#include <cstdio>
#include <cstdlib>

namespace prismdeck::virtual_apc {

std::expected<Options, std::string> parse_options(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            std::fwrite(USAGE.data(), 1, USAGE.size(), stdout);
            std::exit(0);
        } else if (arg == "--script") {
            options.script = true;
        } else if (arg == "--output-only") {
            options.output_only = true;
        } else if (arg == "--one-port") {
            options.one_port = true;
        } else if ((arg == "--client" || arg == "--port") && i + 1 < argc) {
            (arg == "--client" ? options.client : options.port) = argv[++i];
        } else {
            // A name option in last place also ends here, as no value follows it: "--port" alone
            // is reported as incomplete.
            return std::unexpected("unknown or incomplete option: " + std::string(arg));
        }
    }
    if (options.client.empty() || options.port.empty()) return std::unexpected("names must not be empty");
    return options;
}

}  // namespace prismdeck::virtual_apc
