/*
 * Gathers the facts of an executable into a protobuf message, and prints protobuf messages as
 * JSON. The path is resolved first, and stat and the digest then both work on the resolved path,
 * while the owner comes from the uid that stat returned. System call failures become exceptions
 * carrying errno, and a failed digest is rethrown with the file's path and a vl::ErrorCode number.
 * JSON printing is independent of the rest.
 */
#include "cf/app_exe_info.hpp"

#include "cf/error.hpp"

#include <boost/filesystem.hpp>
#include <boost/system/system_error.hpp>
#include <google/protobuf/util/json_util.h>
#include <openssl/evp.h>

#include <cerrno>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <vector>

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Reads errno when called, so it has to follow the failed call directly, before anything else can
// change errno.
boost::system::system_error errno_error(const char* what) {
    return boost::system::system_error(errno, boost::system::system_category(), what);
}

// Closes the descriptor on every way out of the scope, exceptions included. Copying is disabled
// because two guards would close the same number twice.
class fd_guard_t {
public:
    explicit fd_guard_t(int fd) : fd_(fd) {}
    ~fd_guard_t() { ::close(fd_); }
    fd_guard_t(const fd_guard_t&) = delete;
    fd_guard_t& operator=(const fd_guard_t&) = delete;

private:
    int fd_;
};

// Digests the file in blocks, so memory use does not grow with its size: 20000 bytes typically
// arrive as 8192, 8192 and 3616, and the following read of 0 ends the loop. The result is raw
// bytes, not hex.
std::string md5_of_file(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY);
    if (fd < 0) {
        throw errno_error("open");
    }
    fd_guard_t guard(fd);
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!context || EVP_DigestInit_ex(context.get(), EVP_md5(), nullptr) != 1) {
        throw std::runtime_error("EVP_DigestInit_ex failed");
    }
    std::vector<char> block(8192);
    for (;;) {
        const ssize_t got = ::read(fd, block.data(), block.size());
        if (got == 0) {
            break;
        }
        if (got < 0) {
            // A signal interrupted the read before it got any data, so trying again loses nothing.
            if (errno == EINTR) {
                continue;
            }
            throw errno_error("read");
        }
        if (EVP_DigestUpdate(context.get(), block.data(), static_cast<std::size_t>(got)) != 1) {
            throw std::runtime_error("EVP_DigestUpdate failed");
        }
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (EVP_DigestFinal_ex(context.get(), digest, &size) != 1) {
        throw std::runtime_error("EVP_DigestFinal_ex failed");
    }
    // The length is passed explicitly because a digest may contain zero bytes.
    return std::string(reinterpret_cast<const char*>(digest), size);
}

// Falls back to the number as text when there is no name, so uid 1234 without a passwd entry gives
// "1234".
std::string owner_name(uid_t uid) {
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    // -1 means the system states no limit, so a fixed size is used.
    if (size == -1) {
        size = 16384;
    }
    std::vector<char> buffer(static_cast<std::size_t>(size));
    passwd entry{};
    passwd* found = nullptr;
    // A missing entry is reported as a return of 0 with found left null, so both have to be
    // checked.
    if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) != 0 || !found) {
        return std::to_string(uid);
    }
    // pw_name points into buffer; the conversion to std::string copies it before buffer is freed.
    return found->pw_name;
}

}  // namespace

std::string cf_file_md5(const std::string& path) {
    try {
        return md5_of_file(path);
    } catch (const std::exception& e) {
        std::ostringstream text;
        text << "MD5: " << cf_describe_exception(e) << ": " << boost::filesystem::path(path);
        throw cf_proto_exception_t(cf_error_code_of(e), text.str());
    }
}

vl::AppExeInfo cf_make_app_exe_info(const std::string& version, const std::string& path) {
    boost::system::error_code ignored;
    // On failure canonical returns an empty path, which makes the stat below fail and throw.
    const std::string canonical = boost::filesystem::canonical(path, ignored).string();
    struct stat status {};
    if (::stat(canonical.c_str(), &status) != 0) {
        throw boost::filesystem::filesystem_error("stat", canonical,
                                                  boost::system::error_code(errno, boost::system::system_category()));
    }
    if (!S_ISREG(status.st_mode)) {
        throw boost::system::system_error(cf_make_error_code(vl::EC_NOT_A_REGULAR_FILE));
    }
    vl::AppExeInfo info;
    info.set_version(version);
    info.set_install_time(static_cast<std::uint64_t>(status.st_ctime));
    info.set_modification_time(static_cast<std::uint64_t>(status.st_mtime));
    info.set_exe_size(static_cast<std::uint64_t>(status.st_size));
    info.set_exe_md5(cf_file_md5(canonical));
    info.set_exe_owner(owner_name(status.st_uid));
    return info;
}

vl::AppExeInfo cf_make_app_exe_info(const std::string& version, int argc, char** argv) {
    if (argc <= 0) {
        throw std::runtime_error("Unknown exe path");
    }
    return cf_make_app_exe_info(version, argv[0]);
}

std::ostream& cf_print_json(std::ostream& out, const google::protobuf::Message& message) {
    std::string json;
    // If the message cannot be converted, an empty message of the same type is printed instead, so
    // the reader still gets a JSON object.
    if (google::protobuf::util::MessageToJsonString(message, &json).ok()) {
        return out << json;
    }
    json.clear();
    const std::unique_ptr<google::protobuf::Message> empty(message.New());
    static_cast<void>(google::protobuf::util::MessageToJsonString(*empty, &json));
    return out << json;
}
