/*
 * Translates failures between exceptions, boost error codes and vl::ErrorCode numbers. An
 * exception is first reduced to a boost error code by its type, and that code then to a number by
 * its category or an errno table; its text is worked out separately. In the other direction, a
 * vl::Error or an error code becomes an exception_ptr, which is null for success. A number the
 * enum does not know is kept inside exceptions and error codes, but becomes EC_UNEXPECTED_ERROR
 * when reduced to a status.
 */
#include "cf/error.hpp"

#include "annotation.pb.h"

#include <boost/system/system_error.hpp>
#include <boost/xpressive/xpressive.hpp>

#include <cerrno>
#include <new>
#include <typeinfo>

namespace {

// Null for a number that is not in the compiled enum; callers then show the bare number.
const google::protobuf::EnumValueDescriptor* known_error_code(int value) {
    return vl::ErrorCode_descriptor()->FindValueByNumber(value);
}

}  // namespace

namespace vl {

const char* cf_proto_error_impl_t::name() const noexcept { return "vl.Error"; }

std::string cf_proto_error_impl_t::message(int value) const {
    if (auto descriptor = known_error_code(value)) {
        return cf_enum_value_text(descriptor);
    }
    return "vl.Error " + std::to_string(value);
}

// Boost compares categories without an id by address, so codes have to share this one instance for
// the category test in cf_to_error_code to work.
const boost::system::error_category& cf_proto_error_category() {
    static const cf_proto_error_impl_t category;
    return category;
}

}  // namespace vl

cf_proto_exception_t::cf_proto_exception_t(const vl::Error& error)
    : std::runtime_error(cf_error_text(error)), number_(error.code()) {}

boost::system::error_code cf_make_error_code(int value) {
    return boost::system::error_code(value, vl::cf_proto_error_category());
}

int cf_to_error_code(const boost::system::error_code& code) {
    // Only known numbers pass straight through. An unknown one matches no row of the table either,
    // since its category is not an errno one, and ends as EC_UNEXPECTED_ERROR.
    if (code.category() == vl::cf_proto_error_category() && vl::ErrorCode_IsValid(code.value())) {
        return code.value();
    }
    using boost::system::errc::errc_t;
    static const struct {
        errc_t condition;
        int status;
    } table[] = {
        {boost::system::errc::success, vl::EC_OK},
        {boost::system::errc::permission_denied, vl::EC_PERMISSION_DENIED},
        {boost::system::errc::operation_not_permitted, vl::EC_PERMISSION_DENIED},
        {boost::system::errc::no_such_file_or_directory, vl::EC_NO_SUCH_ENTRY},
        {boost::system::errc::not_a_directory, vl::EC_NOT_A_DIRECTORY},
        {boost::system::errc::read_only_file_system, vl::EC_READ_ONLY_FS},
        {boost::system::errc::invalid_argument, vl::EC_INVALID_ARGUMENT},
        {boost::system::errc::file_exists, vl::EC_FILE_EXISTS},
        {boost::system::errc::address_in_use, vl::EC_NAME_ALREADY_IN_USE},
        {boost::system::errc::cross_device_link, vl::EC_CROSS_DEVICE_LINK},
        {boost::system::errc::not_enough_memory, vl::EC_NO_MEMORY},
    };
    for (const auto& row : table) {
        // Comparing with a condition instead of the raw value lets system and generic codes both
        // match: ENOENT from a failed open equals no_such_file_or_directory and gives
        // EC_NO_SUCH_ENTRY.
        if (code == boost::system::errc::make_error_condition(row.condition)) {
            return row.status;
        }
    }
    return vl::EC_UNEXPECTED_ERROR;
}

// Derived types keep their code too: boost's filesystem_error is a system_error, so its errno
// survives. A type not tested here becomes EC_UNEXPECTED_ERROR.
boost::system::error_code cf_boost_error_code_of(const std::exception& e) {
    if (auto system_error = dynamic_cast<const boost::system::system_error*>(&e)) {
        return system_error->code();
    }
    if (auto proto_exception = dynamic_cast<const cf_proto_exception_t*>(&e)) {
        return cf_make_error_code(proto_exception->number());
    }
    if (auto cf_exception = dynamic_cast<const cf_exception_t*>(&e)) {
        return cf_exception->code();
    }
    if (dynamic_cast<const std::bad_alloc*>(&e)) {
        return cf_make_error_code(vl::EC_NO_MEMORY);
    }
    return cf_make_error_code(vl::EC_UNEXPECTED_ERROR);
}

// A null pointer means success and gives EC_OK. The exception has to be rethrown to learn its
// type, and the last handler also takes thrown values that are not std::exception.
boost::system::error_code cf_boost_error_code_of(const std::exception_ptr& e) {
    if (!e) {
        return cf_make_error_code(vl::EC_OK);
    }
    try {
        std::rethrow_exception(e);
    } catch (const std::bad_alloc&) {
        return cf_make_error_code(vl::EC_NO_MEMORY);
    } catch (const boost::system::system_error& error) {
        return error.code();
    } catch (const cf_exception_t& error) {
        return error.code();
    } catch (const cf_proto_exception_t& error) {
        return cf_make_error_code(error.number());
    } catch (...) {
        return cf_make_error_code(vl::EC_UNEXPECTED_ERROR);
    }
}

int cf_error_code_of(const std::exception& e) { return cf_to_error_code(cf_boost_error_code_of(e)); }

int cf_error_code_of(const std::exception_ptr& e) { return cf_to_error_code(cf_boost_error_code_of(e)); }

// Removes leading boost qualifiers, so "boost::filesystem::canonical: No such file" becomes
// "canonical: No such file". The result usually points into e.what() and must not outlive the
// exception. In the directory_iterator case it points to a per-thread string that the next such
// call on that thread overwrites.
const char* cf_describe_exception(const std::exception& e) noexcept {
    const char* text = e.what();
    // Compiling the expression and building strings can throw; swallowing that keeps the noexcept
    // promise and falls back to the original text.
    try {
        namespace xp = boost::xpressive;
        static const xp::cregex boost_prefix = xp::cregex::compile("^boost::(?:\\w+::)*");
        xp::cmatch match;
        if (xp::regex_search(text, match, boost_prefix)) {
            const char* rest = text + match.length(0);
            if (match.str(0) != "boost::filesystem::directory_iterator::") {
                return rest;
            }
            static const std::string construct = "construct:";
            if (std::string_view(rest).starts_with(construct)) {
                thread_local std::string rewritten;
                // "construct: Permission denied" turns into "opendir: Permission denied", naming
                // the operation that failed.
                rewritten = "opendir:" + std::string(rest + construct.size());
                return rewritten.c_str();
            }
            return rest;
        }
    } catch (...) {
    }
    // An exact type match, so classes derived from bad_alloc keep their own text.
    if (typeid(e) == typeid(std::bad_alloc)) {
        return "Not enough memory";
    }
    return text;
}

std::string cf_exception_text(const std::exception_ptr& e) {
    if (!e) {
        return cf_error_code_text(vl::EC_OK);
    }
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& error) {
        // Copied into the returned string while the handler still holds the exception, since the
        // pointer may lead into it.
        return cf_describe_exception(error);
    } catch (vl::ErrorCode value) {
        return "ErrorCode: " + cf_error_code_text(value);
    } catch (...) {
        return "Unexpected exception";
    }
}

std::string cf_error_code_text(int value) {
    if (auto descriptor = known_error_code(value)) {
        return cf_enum_value_text(descriptor);
    }
    return std::to_string(value);
}

// Prefers the text attached to the enum value through the vl::lex option; a missing or empty
// option gives the value's identifier.
std::string cf_enum_value_text(const google::protobuf::EnumValueDescriptor* value) {
    const auto& options = value->options();
    if (options.HasExtension(vl::lex) && !options.GetExtension(vl::lex).empty()) {
        return options.GetExtension(vl::lex);
    }
    return value->name();
}

std::string cf_error_text(const vl::Error& error) {
    // Presence decides, not content: a what that is set but empty is still used.
    return error.has_what() ? error.what() : cf_error_code_text(error.code());
}

std::exception_ptr cf_exception_from_error(const vl::Error& error) {
    // An error without a code counts as success, even if it carries a text.
    if (!error.has_code() || error.code() == vl::EC_OK) {
        return nullptr;
    }
    return std::make_exception_ptr(cf_proto_exception_t(error));
}

std::exception_ptr cf_exception_from_error_code(const boost::system::error_code& code) {
    if (!code.failed()) {
        return nullptr;
    }
    return std::make_exception_ptr(boost::system::system_error(code));
}

// Null fills in EC_OK and its text; a bad_alloc gives EC_NO_MEMORY and "Not enough memory".
void cf_fill_error(vl::Error& error, const std::exception_ptr& e) {
    error.set_code(cf_error_code_of(e));
    error.set_what(cf_exception_text(e));
}
