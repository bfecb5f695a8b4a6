#include "tn/adaptor/se/scan_options.hpp"

namespace tn::adaptor::se {

vl::ScanOptions make_scan_options(const ::se::ScanFileRequest& request) {
    vl::ScanOptions options;
    options.set_scan_timeout_ms(request.scan_timeout_ms());
    options.set_cure(request.cure());
    options.set_heuristic_analysis(request.heuristic_analysis());
    options.set_packer_max_level(request.packer_max_level());
    options.set_archive_max_level(request.archive_max_level());
    options.set_mail_max_level(request.mail_max_level());
    options.set_container_max_level(request.container_max_level());
    options.set_max_compression_ratio(request.max_compression_ratio());
    options.set_max_size_to_extract(request.max_size_to_extract());
    options.set_info_interval_ms(request.info_interval_ms());
    options.set_shell_trace(request.shell_trace());
    options.set_list_clean_items(request.list_clean_items());
    options.set_report_component_info(request.report_component_info());
    return options;
}

std::int32_t engine_priority(::se::Priority priority) { return 3 * static_cast<std::int32_t>(priority) - 2; }

}  // namespace tn::adaptor::se
