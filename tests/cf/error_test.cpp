/*
 * Pins down how exceptions, error codes and vl::Error messages turn into one another: an exception
 * becomes an exit status and a text, a code becomes a message, and a message becomes an exception
 * again. The main table sends exception pointers through cf_error_code_of and cf_exception_text;
 * the remaining tests cover exception objects passed directly, the vl.Error category, the trimming
 * of what() and the conversion from and to vl::Error. The expected texts contain Linux errno
 * numbers and the C library's English wording, so they depend on that platform and locale.
 */
#include "cf/error.hpp"

#include <boost/filesystem/exception.hpp>
#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

#include <cerrno>
#include <new>

namespace {

// Overrides what() to show whether the text of a bad_alloc is fixed or taken from the object:
// plain std::bad_alloc yields "Not enough memory", while this type keeps its own text. Both give
// status 21.
struct own_bad_alloc_t : std::bad_alloc {
    const char* what() const noexcept override { return "arena exhausted"; }
};

// A null error stands for success and is expected to give status 0 and the text "Success".
struct row_t {
    const char* name;
    std::exception_ptr error;
    int status;
    std::string text;
};

// The "bind" prefix leads the text and the raw errno ends it: EACCES reads "bind: Permission
// denied [system:13]", although its exit status is 24.
std::exception_ptr system_error(int errno_value) {
    return std::make_exception_ptr(boost::system::system_error(errno_value, boost::system::system_category(), "bind"));
}

// The text is the same for every number, so the rows that use it show that the text survives even
// where the number is replaced by 125.
std::exception_ptr proto_exception(int number) {
    return std::make_exception_ptr(cf_proto_exception_t(number, "failed"));
}

}  // namespace

TEST(error, exit_status_and_text_of_exceptions) {
    // The vl.Error rows come in pairs around the edges of the accepted numbers: 13 is kept but 14
    // becomes 125, and likewise 38 and 39, 85 and 86, 102 and 103. An errno with no status of its
    // own, such as EBADF, also ends in 125. The category of a Boost code makes no difference for
    // permission denied: system and generic both give 24. An ErrorCode thrown as a bare value is
    // not used as the status; it gives 125 and only its text tells which one it was.
    const row_t rows[] = {
        {"EACCES", system_error(EACCES), 24, "bind: Permission denied [system:13]"},
        {"EPERM", system_error(EPERM), 24, "bind: Operation not permitted [system:1]"},
        {"ENOENT", system_error(ENOENT), 23, "bind: No such file or directory [system:2]"},
        {"ENOTDIR", system_error(ENOTDIR), 25, "bind: Not a directory [system:20]"},
        {"EROFS", system_error(EROFS), 28, "bind: Read-only file system [system:30]"},
        {"EINVAL", system_error(EINVAL), 60, "bind: Invalid argument [system:22]"},
        {"EEXIST", system_error(EEXIST), 27, "bind: File exists [system:17]"},
        {"EADDRINUSE", system_error(EADDRINUSE), 34, "bind: Address already in use [system:98]"},
        {"EXDEV", system_error(EXDEV), 37, "bind: Invalid cross-device link [system:18]"},
        {"ENOMEM", system_error(ENOMEM), 21, "bind: Cannot allocate memory [system:12]"},
        {"ETIMEDOUT", system_error(ETIMEDOUT), 125, "bind: Connection timed out [system:110]"},
        {"EBADF", system_error(EBADF), 125, "bind: Bad file descriptor [system:9]"},
        {"generic category",
         std::make_exception_ptr(
             boost::system::system_error(boost::system::errc::make_error_code(boost::system::errc::permission_denied))),
         24, "Permission denied [generic:13]"},
        {"vl.Error 13 valid", proto_exception(13), 13, "failed"},
        {"vl.Error 14 not a value", proto_exception(14), 125, "failed"},
        {"vl.Error 38 valid", proto_exception(38), 38, "failed"},
        {"vl.Error 39 not a value", proto_exception(39), 125, "failed"},
        {"vl.Error 85 unnamed but valid", proto_exception(85), 85, "failed"},
        {"vl.Error 86 not a value", proto_exception(86), 125, "failed"},
        {"vl.Error 102", proto_exception(102), 102, "failed"},
        {"vl.Error 103 not a value", proto_exception(103), 125, "failed"},
        {"vl.Error 124", proto_exception(124), 124, "failed"},
        {"vl.Error 126 not a value", proto_exception(126), 125, "failed"},
        {"vl.Error 200", proto_exception(200), 125, "failed"},
        {"cf_exception_t", std::make_exception_ptr(cf_exception_t("BrannD: End of file", cf_make_error_code(1))), 1,
         "BrannD: End of file"},
        {"bad_alloc", std::make_exception_ptr(std::bad_alloc()), 21, "Not enough memory"},
        {"derived bad_alloc", std::make_exception_ptr(own_bad_alloc_t()), 21, "arena exhausted"},
        {"runtime_error", std::make_exception_ptr(std::runtime_error("odd")), 125, "odd"},
        {"bare ErrorCode", std::make_exception_ptr(vl::EC_APP_TERMINATED), 125,
         "ErrorCode: Process terminated by signal"},
        {"bare ErrorCode unknown", std::make_exception_ptr(static_cast<vl::ErrorCode>(200)), 125, "ErrorCode: 200"},
        {"int", std::make_exception_ptr(7), 125, "Unexpected exception"},
        {"null", nullptr, 0, "Success"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(cf_error_code_of(row.error), row.status);
        EXPECT_EQ(cf_exception_text(row.error), row.text);
    }
}

// Passing the exception itself must give the same status as passing a pointer to it, including the
// fallback to 125 for number 200 and for a plain logic_error.
TEST(error, exception_object_and_pointer_agree_on_codes) {
    const boost::system::system_error in_use(EADDRINUSE, boost::system::system_category());
    EXPECT_EQ(cf_error_code_of(in_use), 34);
    EXPECT_EQ(cf_error_code_of(cf_proto_exception_t(102, "x")), 102);
    EXPECT_EQ(cf_error_code_of(cf_proto_exception_t(200, "x")), 125);
    EXPECT_EQ(cf_error_code_of(std::bad_alloc()), 21);
    EXPECT_EQ(cf_error_code_of(own_bad_alloc_t()), 21);
    EXPECT_EQ(cf_error_code_of(std::logic_error("x")), 125);
    // Comparing two error codes compares the category as well as the value, so a null pointer must
    // yield a zero in the category that cf_make_error_code uses, not just any zero.
    EXPECT_EQ(cf_boost_error_code_of(std::exception_ptr()), cf_make_error_code(0));
}

TEST(error, category_messages) {
    const auto& category = vl::cf_proto_error_category();
    EXPECT_STREQ(category.name(), "vl.Error");
    EXPECT_EQ(category.message(0), "Success");
    EXPECT_EQ(category.message(102), "Invalid configuration");
    // Three fallbacks follow: 85 is declared but has no message, so its enumerator name is
    // returned; 200 and -3 are not declared, so the category name and the number are returned.
    EXPECT_EQ(category.message(85), "EC_RESERVED_85");
    EXPECT_EQ(category.message(200), "vl.Error 200");
    EXPECT_EQ(category.message(-3), "vl.Error -3");
    // Unlike category.message(200), this gives the bare number without the category name.
    EXPECT_EQ(cf_error_code_text(200), "200");
    EXPECT_EQ(cf_error_code_text(107), "Process terminated by signal");
    EXPECT_FALSE(cf_make_error_code(0).failed());
    // An undeclared number still counts as a failure; zero is the value that does not.
    EXPECT_TRUE(cf_make_error_code(200).failed());
    // Boost builds this text as prefix, message, then category name and value in brackets, so both
    // name() and message() of the category show up in it.
    EXPECT_EQ(boost::system::system_error(cf_make_error_code(33), "stat").what(),
              std::string("stat: Not a regular file [vl.Error:33]"));
}

TEST(error, describe_removes_boost_prefixes) {
    struct case_t {
        const char* what;
        const char* described;
    };
    // The prefix goes only when "boost::" starts the text, which is why "see boost::system::x"
    // stays whole. The qualifiers that follow go too, up to the last one before a space or colon
    // ends the name: "boost::a::b::c: d" becomes "c: d". The construct call of directory_iterator
    // is the special case, as it is renamed to opendir.
    const case_t cases[] = {
        {"boost::system::system_error", "system_error"},
        {"boost::a::b::c: d", "c: d"},
        {"boost::filesystem::directory_iterator::construct: No such file", "opendir: No such file"},
        {"boost::filesystem::directory_iterator::operator++: denied", "operator++: denied"},
        {"see boost::system::x", "see boost::system::x"},
        {"boost:: only", " only"},
        {"plain", "plain"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The temporary exception lives until the comparison is done, so the returned pointer may
        // point into it. It must not be kept beyond this statement.
        EXPECT_STREQ(cf_describe_exception(std::runtime_error(c.what)), c.described);
    }
    EXPECT_STREQ(cf_describe_exception(std::bad_alloc()), "Not enough memory");
    EXPECT_STREQ(cf_describe_exception(own_bad_alloc_t()), "arena exhausted");
}

TEST(error, exceptions_from_error_messages) {
    // A false has_code and a null what leave their fields unset. For the text this differs from
    // setting an empty string: an empty text is used as it is, an unset one is replaced by a text
    // derived from the code.
    struct case_t {
        const char* name;
        bool has_code;
        int code;
        const char* what;  // null: absent
        bool null;
        const char* text;
    };
    // A code that is zero or unset gives no exception, whatever the text says. Otherwise the
    // message's own text comes first, then the text known for the code, then the enumerator name
    // (85), then the plain number (200, -3).
    const case_t cases[] = {
        {"success drops the text", true, 0, "ignored", true, ""},
        {"no code", false, 0, nullptr, true, ""},
        {"lex text", true, 119, nullptr, false, "ScanEngine is not available"},
        {"own text wins", true, 119, "Socket gone", false, "Socket gone"},
        {"empty own text", true, 102, "", false, ""},
        {"declared without lex", true, 85, nullptr, false, "EC_RESERVED_85"},
        {"undeclared number", true, 200, nullptr, false, "200"},
        {"negative number", true, -3, nullptr, false, "-3"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        vl::Error error;
        if (c.has_code) {
            error.set_code(c.code);
        }
        if (c.what) {
            error.set_what(c.what);
        }
        const auto exception = cf_exception_from_error(error);
        ASSERT_EQ(exception == nullptr, c.null);
        // Rethrowing a null exception_ptr is undefined, so the success cases must leave the loop
        // body here.
        if (!exception) {
            continue;
        }
        try {
            std::rethrow_exception(exception);
        } catch (const cf_proto_exception_t& e) {
            // The exception keeps the raw number, so 200 and -3 come back unchanged; the
            // replacement by 125 happens only when an exit status is asked for.
            EXPECT_EQ(e.number(), c.code);
            EXPECT_EQ(std::string(e.what()), c.text);
        }
    }
}

TEST(error, error_messages_round_trip) {
    vl::Error error;
    error.set_code(vl::EC_OK);
    error.set_what("dropped");
    EXPECT_EQ(cf_exception_from_error(error), nullptr);
    EXPECT_EQ(cf_exception_from_error(vl::Error()), nullptr);

    error.set_code(vl::EC_NO_SCAN_ENGINE);
    // Setting a new code does not touch the text, so "dropped" would still win over the text of
    // the code if it were not cleared here.
    error.clear_what();
    const auto from_code = cf_exception_from_error(error);
    EXPECT_EQ(cf_exception_text(from_code), "ScanEngine is not available");
    EXPECT_EQ(cf_error_code_of(from_code), 119);

    error.set_what("engine is restarting");
    EXPECT_EQ(cf_exception_text(cf_exception_from_error(error)), "engine is restarting");

    EXPECT_EQ(cf_exception_from_error_code(boost::system::error_code()), nullptr);
    EXPECT_EQ(cf_error_code_of(
                  cf_exception_from_error_code(boost::system::error_code(ENOENT, boost::system::system_category()))),
              23);

    vl::Error filled;
    // The stored code is the translated one, not errno 2, and the stored text is that of the
    // exception, with the path in quotes at its end.
    cf_fill_error(filled, std::make_exception_ptr(boost::filesystem::filesystem_error(
                              "Cannot create log", "/nonexistent/x.log",
                              boost::system::error_code(ENOENT, boost::system::system_category()))));
    EXPECT_EQ(filled.code(), vl::EC_NO_SUCH_ENTRY);
    EXPECT_EQ(filled.what(), "Cannot create log: No such file or directory [system:2]: \"/nonexistent/x.log\"");
}
