#include "tn/service/stat_hub.hpp"

#include "tn/brannd/tie.hpp"

#include <boost/system/system_error.hpp>

#include <chrono>

namespace tn::service {

namespace {

void fold(vl::TarnDClientStat& record) {
    record.set_base(record.base() + record.in() - record.out());
    record.set_in(0);
    record.set_out(0);
}

void zero(vl::TarnDClientStat& record) {
    record.set_base(0);
    record.set_in(0);
    record.set_out(0);
}

}  // namespace

stat_hub_t::stat_hub_t(boost::asio::io_context& io, brannd::tie_t& tie) : io_(io), tie_(tie) {
    zero(*statistics_.mutable_update());
    zero(*statistics_.mutable_file());
    zero(*statistics_.mutable_engine());
    zero(*statistics_.mutable_url());
    zero(*statistics_.mutable_se_adaptor());
}

stat_hub_t::~stat_hub_t() { cancel(); }

void stat_hub_t::reload() {
    if (!timer_) {
        timer_ = std::make_unique<boost::asio::steady_timer>(io_);
        arm_timer();
    }
}

void stat_hub_t::arm_timer() {
    timer_->expires_after(std::chrono::seconds(1));
    timer_->async_wait(wrap([this](const boost::system::error_code& error) { on_tick(error); }));
}

void stat_hub_t::on_tick(const boost::system::error_code& error) {
    if (error) {
        throw boost::system::system_error(error, "stat timer");
    }
    tie_.send_stat(statistics_);
    fold(*statistics_.mutable_update());
    fold(*statistics_.mutable_file());
    fold(*statistics_.mutable_engine());
    fold(*statistics_.mutable_url());
    fold(*statistics_.mutable_se_adaptor());
    arm_timer();
}

}  // namespace tn::service
