#include "tn/remote_engine/trace_fields.hpp"

namespace tn::remote_engine {

std::set<std::string> binary_fields() {
    return {
        "vl.ReadFileResult.buf",     "vl.WriteFile.buf",     "vl.ReadPhysSectorResult.buf", "vl.WritePhysSector.buf",
        "vl.ReadMemResult.data",     "vl.WriteMem.data",     "vl.ReadProcMemResult.data",   "vl.WriteProcMem.data",
        "vl.ReadSectLbaResult.data", "vl.WriteSectLba.data", "vl.RegionUpdate.buf",         "vl.ScanReport.log",
        "vl.PartedScanReport.log",
    };
}

std::set<std::string> path_fields() {
    // clang-format off
    return {
        "vl.CreateFile.file",         "vl.OpenFile.file",           "vl.RenameFile.src_file",
        "vl.RenameFile.dest_file",    "vl.DeleteFile.file",         "vl.GetFileAttrib.file",
        "vl.SetFileAttrib.file",      "vl.OpenTmpFileResult.file",  "vl.PrintPacker.packer_name",
        "vl.PrintVirus.name",         "vl.OpenWin.msg",             "vl.MemVir.name",
        "vl.GetProcNameResult.name",  "vl.PrintProcName.name",      "vl.EndProcName.name",
        "vl.GetAddr.module",          "vl.GetAddr.func",            "vl.CleanRegistry.proc_name",
        "vl.PrintStr.str",            "vl.ScanFile.path",           "vl.ScanReport.object",
        "vl.ScanReport.new_path",     "vl.PartedScanReport.object", "vl.PartedScanReport.new_path",
        "vl.ScanSparseFile.orig_path", "vl.ScanSparseFileParted.orig_path",
    };
    // clang-format on
}

io::message_printer_t make_engine_link_printer() {
    io::message_printer_t printer{binary_fields(), path_fields()};
    printer.escaped_fields.insert("vl.ScanSparseFile.id");
    printer.escaped_fields.insert("vl.ScanSparseFileParted.id");
    return printer;
}

io::message_printer_t make_engine_channel_printer() {
    io::message_printer_t printer{binary_fields(), path_fields()};
    printer.elided_fields.insert("tn.channel.engine.Data.buf");
    return printer;
}

}  // namespace tn::remote_engine
