#pragma once

#include "tarnd_appstat.pb.h"
#include "tn/util/callback_wrapper.hpp"
#include "tn/util/service.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <memory>

namespace tn::brannd {
class tie_t;
}

namespace tn::service {

// Counts the clients of the daemon's channels and reports them to BrannD every second:
// per channel the count at the previous report (base) and the arrivals (in) and departures
// (out) since.
class stat_hub_t : public util::service_t, private util::callback_wrapper_t {
public:
    stat_hub_t(boost::asio::io_context& io, brannd::tie_t& tie);
    ~stat_hub_t() override;

    // Starts the reports with the first configuration.
    void reload() override;

    void update_in() { count_in(*statistics_.mutable_update()); }
    void update_out() { count_out(*statistics_.mutable_update()); }
    void file_in() { count_in(*statistics_.mutable_file()); }
    void file_out() { count_out(*statistics_.mutable_file()); }
    void engine_in() { count_in(*statistics_.mutable_engine()); }
    void engine_out() { count_out(*statistics_.mutable_engine()); }
    void url_in() { count_in(*statistics_.mutable_url()); }
    void url_out() { count_out(*statistics_.mutable_url()); }
    void se_adaptor_in() { count_in(*statistics_.mutable_se_adaptor()); }
    void se_adaptor_out() { count_out(*statistics_.mutable_se_adaptor()); }

private:
    static void count_in(vl::TarnDClientStat& record) { record.set_in(record.in() + 1); }
    static void count_out(vl::TarnDClientStat& record) { record.set_out(record.out() + 1); }

    void arm_timer();
    void on_tick(const boost::system::error_code& error);

    boost::asio::io_context& io_;
    brannd::tie_t& tie_;
    std::unique_ptr<boost::asio::steady_timer> timer_;
    vl::TarnDAppStat statistics_;
};

}  // namespace tn::service
