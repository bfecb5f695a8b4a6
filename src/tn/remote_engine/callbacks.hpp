#pragma once

#include "remote_engine.pb.h"

#include <google/protobuf/repeated_field.h>

#include <cstdint>
#include <functional>
#include <string>

namespace tn::remote_engine {

using region_list_t = google::protobuf::RepeatedPtrField<vl::Region>;

// The engine's callback kinds, one row each in the order of vl.Callback: the kind's field
// number, its name (the oneof field, the operation of callbacks_t and the flag of
// vl::SupportedCallbacks), its oneof case without the "k", the operation's parameters (the
// argument message's fields in declaration order), their names, and the reply's parameters
// after the return value (the result message's fields; none for the kinds answered by the
// return value alone). The dispatch, the operations and the reply types are all made from it.
// clang-format off
#define TN_REMOTE_ENGINE_CALLBACKS(X)                                                                               \
    X(3, create_file, CreateFile, (std::string file), (file), ())                                                   \
    X(4, open_file, OpenFile, (std::string file, std::uint32_t mode), (file, mode), ())                             \
    X(5, close_file, CloseFile, (std::uint32_t file), (file), ())                                                   \
    X(6, read_file, ReadFile, (std::uint32_t file, std::uint32_t size), (file, size), (std::string buf))            \
    X(7, write_file, WriteFile, (std::uint32_t file, std::string buf), (file, buf), ())                             \
    X(8, seek_to_start, SeekToStart, (std::uint32_t file), (file), ())                                              \
    X(9, seek_to_end, SeekToEnd, (std::uint32_t file), (file), ())                                                  \
    X(10, seek_from_start, SeekFromStart, (std::uint32_t file, std::int32_t offset), (file, offset), ())            \
    X(11, seek_from_curr, SeekFromCurr, (std::uint32_t file, std::int32_t offset), (file, offset), ())              \
    X(12, seek_from_end, SeekFromEnd, (std::uint32_t file, std::int32_t offset), (file, offset), ())                \
    X(13, get_file_size, GetFileSize, (std::uint32_t file), (file), ())                                             \
    X(14, rename_file, RenameFile, (std::string src_file, std::string dest_file), (src_file, dest_file), ())        \
    X(15, set_file_size, SetFileSize, (std::uint32_t file, std::uint32_t size), (file, size), ())                   \
    X(16, delete_file, DeleteFile, (std::string file), (file), ())                                                  \
    X(17, get_file_date_time, GetFileDateTime, (std::uint32_t file),                                                \
      (file), (std::uint32_t date, std::uint32_t time))                                                             \
    X(18, set_file_date_time, SetFileDateTime, (std::uint32_t file, std::uint32_t date, std::uint32_t time),        \
      (file, date, time), ())                                                                                       \
    X(19, get_file_attrib, GetFileAttrib, (std::string file), (file), ())                                           \
    X(20, set_file_attrib, SetFileAttrib, (std::string file, std::uint32_t attr), (file, attr), ())                 \
    X(21, verify_sect, VerifySect, (std::uint32_t drive_id, std::uint32_t head, std::uint32_t cylinder,             \
       std::uint32_t sector, std::uint32_t number),                                                                 \
      (drive_id, head, cylinder, sector, number), ())                                                               \
    X(22, read_sect, ReadSect, (std::uint32_t drive_id, std::uint32_t head, std::uint32_t cylinder,                 \
       std::uint32_t sector, std::uint32_t number),                                                                 \
      (drive_id, head, cylinder, sector, number), (std::string buf))                                                \
    X(23, write_sect, WriteSect, (std::uint32_t drive_id, std::uint32_t head, std::uint32_t cylinder,               \
       std::uint32_t sector, std::uint32_t number, std::string buf),                                                \
      (drive_id, head, cylinder, sector, number, buf), ())                                                          \
    X(24, get_disk_info, GetDiskInfo, (std::uint32_t drive_id),                                                     \
      (drive_id), (std::uint32_t heads, std::uint32_t cylinders, std::uint32_t sectors, std::uint32_t sector_size)) \
    X(25, get_hdd_num, GetHddNum, (), (), ())                                                                       \
    X(26, get_fdd_num, GetFddNum, (), (), ())                                                                       \
    X(27, open_tmp_file, OpenTmpFile, (), (), (std::string file))                                                   \
    X(30, print_packer, PrintPacker, (std::string packer_name, std::uint32_t packer_type),                          \
      (packer_name, packer_type), ())                                                                               \
    X(31, print_virus, PrintVirus, (std::string name, std::uint32_t type), (name, type), ())                        \
    X(32, prompt_on, PromptOn, (std::uint32_t prompt), (prompt), ())                                                \
    X(33, open_win, OpenWin, (std::string msg), (msg), ())                                                          \
    X(34, close_win, CloseWin, (), (), ())                                                                          \
    X(35, mem_vir, MemVir, (std::string name, std::uint32_t offset, std::uint32_t segment),                         \
      (name, offset, segment), ())                                                                                  \
    X(36, mem_grade, MemGrade, (), (), ())                                                                          \
    X(37, read_mem, ReadMem, (std::uint32_t src, std::uint32_t size, std::uint32_t vm_number),                      \
      (src, size, vm_number), (std::string data))                                                                   \
    X(38, write_mem, WriteMem, (std::string data, std::uint32_t dest, std::uint32_t vm_number),                     \
      (data, dest, vm_number), ())                                                                                  \
    X(39, get_ifs, GetIfs, (std::uint32_t number), (number), (std::uint32_t addr_name))                             \
    X(40, query_mem, QueryMem, (std::uint32_t src_addr, std::uint32_t number),                                      \
      (src_addr, number), (std::uint32_t base_address, std::uint32_t length))                                       \
    X(41, read_proc_mem, ReadProcMem, (std::uint32_t src, std::uint32_t size, std::uint32_t proc_number),           \
      (src, size, proc_number), (std::string data))                                                                 \
    X(42, write_proc_mem, WriteProcMem, (std::uint32_t dest, std::string data, std::uint32_t proc_number),          \
      (dest, data, proc_number), ())                                                                                \
    X(43, query_proc_mem, QueryProcMem, (std::uint32_t src_addr, std::uint32_t proc),                               \
      (src_addr, proc), (std::uint32_t base_address, std::uint32_t length))                                         \
    X(44, init_proc, InitProc, (), (), ())                                                                          \
    X(45, close_proc, CloseProc, (), (), ())                                                                        \
    X(46, get_proc_name, GetProcName, (std::uint32_t proc), (proc), (std::string name))                             \
    X(47, print_proc_name, PrintProcName, (std::string name), (name), ())                                           \
    X(48, end_proc_name, EndProcName, (std::string name), (name), ())                                               \
    X(49, terminate_proc, TerminateProc, (std::uint32_t process), (process), ())                                    \
    X(50, get_addr, GetAddr, (std::string module, std::string func), (module, func), ())                            \
    X(53, get_mod_base, GetModBase, (std::uint32_t process), (process), ())                                         \
    X(54, get_sys_base, GetSysBase, (), (), ())                                                                     \
    X(55, clean_registry, CleanRegistry, (std::string proc_name, std::uint32_t type), (proc_name, type), ())        \
    X(56, read_sect_lba, ReadSectLba, (std::uint32_t drive_id, std::uint32_t sector, std::uint32_t number),         \
      (drive_id, sector, number), (std::string data))                                                               \
    X(57, write_sect_lba, WriteSectLba, (std::uint32_t drive_id, std::uint32_t sector, std::uint32_t number,        \
       std::string data),                                                                                           \
      (drive_id, sector, number, data), ())                                                                         \
    X(58, call_gorv, CallGorv, (std::uint32_t command, std::string data), (command, data), (std::string data))      \
    X(60, call_gorvex, CallGorvex, (std::uint32_t command, std::string data, std::uint32_t size),                   \
      (command, data, size), (std::string data))                                                                    \
    X(61, print_str, PrintStr, (std::string str), (str), ())                                                        \
    X(100, region_fault, RegionFault, (::tn::remote_engine::region_list_t missed_region),                           \
      (missed_region), (const ::tn::remote_engine::region_list_t& swapped_in_region))                               \
    X(102, region_update, RegionUpdate, (std::uint64_t offset, std::string buf), (offset, buf), ())
// clang-format on

#define TN_REMOTE_ENGINE_UNPAREN(...) __VA_ARGS__
#define TN_REMOTE_ENGINE_COMMA_AFTER(...) __VA_ARGS__ __VA_OPT__(, )
#define TN_REMOTE_ENGINE_COMMA_BEFORE(...) __VA_OPT__(, ) __VA_ARGS__

// The reply of each kind, `<kind>_reply_t`: the return value, then the result's fields.
#define TN_REMOTE_ENGINE_REPLY_TYPE(number, kind, Kind, params, names, reply) \
    using kind##_reply_t = std::function<void(std::uint32_t return_value TN_REMOTE_ENGINE_COMMA_BEFORE reply)>;
TN_REMOTE_ENGINE_CALLBACKS(TN_REMOTE_ENGINE_REPLY_TYPE)
#undef TN_REMOTE_ENGINE_REPLY_TYPE

// A session's services: what answers the engine's callbacks for one session. The session
// engine calls the operation of a kind only when `supported_callbacks` named it, with the
// argument's fields (absent optional strings as empty strings) and a reply to call once,
// inline or later on the event loop's thread. A reply after the session ended does nothing.
class callbacks_t {
public:
    virtual ~callbacks_t() = default;

    // The kinds served; read once when the session starts.
    virtual vl::SupportedCallbacks supported_callbacks() = 0;

    // A scanning call is about to be sent: the path of a scan_file call, null for the other
    // scanning calls.
    virtual void begin_call(const std::string* /*path*/) {}

    // One operation per kind. The default answers nothing: the callback stays outstanding
    // until the session ends.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-parameter"
#define TN_REMOTE_ENGINE_OPERATION(number, kind, Kind, params, names, results) \
    virtual void kind(TN_REMOTE_ENGINE_COMMA_AFTER params kind##_reply_t reply) {}
    TN_REMOTE_ENGINE_CALLBACKS(TN_REMOTE_ENGINE_OPERATION)
#undef TN_REMOTE_ENGINE_OPERATION
#pragma GCC diagnostic pop
};

// The receiver of one session's progress messages, delivered inline.
class scan_info_handler_t {
public:
    virtual ~scan_info_handler_t() = default;
    virtual void on_scan_info(vl::ScanFileInfo info) = 0;
};

}  // namespace tn::remote_engine
