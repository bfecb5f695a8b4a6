/*
 * Runs the program's command-line mode: it sets up a console log, parses the options, answers one
 * request on standard output and ends the process. Help comes before version and version before
 * the dump, so "-v -h" prints only the help. The parser rejects unknown options with an exception
 * before anything is printed.
 */
#include "cf/standalone.hpp"

#include "cf/app_exe_info.hpp"
#include "cf/log.hpp"
#include "cf/log_factory.hpp"

#include <boost/program_options.hpp>

#include <cstdlib>
#include <iostream>

void cf_run_standalone(const std::string& program, const std::string& version, int argc, char** argv) {
    namespace po = boost::program_options;

    cf_log_threshold = 4;
    cf_log_set(cf_make_default_log());

    bool help = false;
    bool show_version = false;
    bool dump_app_info = false;
    po::options_description visible("Command line options");
    // clang-format off
    visible.add_options()
        ("help,h", po::bool_switch(&help), "print help message and exit")
        ("version,v", po::bool_switch(&show_version), "print version and exit");
    // clang-format on
    po::options_description full("Command line options");
    // Parsing uses the full set while help prints only the visible one, so dump-app-info is
    // accepted but not listed.
    full.add(visible);
    full.add_options()("dump-app-info", po::bool_switch(&dump_app_info), "dump exe file info");

    po::variables_map options;
    // Long names match in any case and may be shortened when unambiguous, as in "--VERS"; short
    // ones stay case-sensitive, so "-H" is refused.
    po::store(po::command_line_parser(argc, argv)
                  .options(full)
                  .style(po::command_line_style::unix_style | po::command_line_style::long_case_insensitive)
                  .run(),
              options);
    // The three switches get their values only here; until then they are false.
    po::notify(options);

    if (help) {
        std::cout << visible << std::endl;
        std::exit(0);
    }
    if (show_version) {
        std::cout << program << " " << version << std::endl;
        std::exit(0);
    }
    if (dump_app_info) {
        vl::AppExeInfo info;
        try {
            info = cf_make_app_exe_info(version, argc, argv);
        } catch (const std::exception&) {
            // A failure to collect the information still prints JSON, of an empty message, and
            // exits with status 0.
            info.Clear();
        }
        cf_print_json(std::cout, info) << std::endl;
        std::exit(0);
    }
    std::cout << "Cannot run standalone. See " << program << "(1) for details." << std::endl;
    std::exit(1);
}
