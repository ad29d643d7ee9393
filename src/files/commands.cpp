/*
 * Connects the names of the file commands to the functions that do the work. Each handler takes
 * its arguments out by key and passes them to one function, without using the application state;
 * only get_downloads_dir shapes its answer here. register_commands also adds the transfer group,
 * so one call to it registers everything in this namespace's two lists.
 */
#include "files/commands.hpp"

#include "command/registry.hpp"
#include "files/desktop_dir.hpp"
#include "base/data_dir.hpp"
#include "files/file_access.hpp"
#include "files/hashing.hpp"
#include "files/partial_files.hpp"
#include "files/text.hpp"

namespace quorvane::files {

void register_commands(Registry& registry) {
  registry.add("list_directory", [](const CommandArgs& args, AppState&) { return list_directory(args.text("path")); });
  registry.add("read_file_chunk", [](const CommandArgs& args, AppState&) {
    // Offset and length are read as unsigned, so a negative number is refused before any file is
    // opened.
    return read_file_chunk(args.text("path"), args.unsigned_integer("offset"), args.unsigned_integer("length"));
  });
  registry.add("save_file", [](const CommandArgs& args, AppState&) {
    return save_file(args.text("path"), args.bytes("data"));
  });
  // Received files go to the desktop, although the command's name says downloads.
  registry.add("get_downloads_dir", [](const CommandArgs&, AppState&) -> CommandResult {
    auto desktop = desktop_dir();
    if (!desktop) return fail("could not determine desktop directory");
    // A path is a string of bytes and need not be UTF-8, as JSON text must be. Bytes that are not
    // get replaced, so such an answer is readable but may not name the folder exactly.
    return json(utf8_lossy(desktop->string()));
  });
  register_transfer_file_commands(registry);
}

void register_transfer_file_commands(Registry& registry) {
  registry.add("open_partial_file", [](const CommandArgs& args, AppState&) { return open_partial_file(args.text("transferId")); });
  registry.add("write_partial_file", [](const CommandArgs& args, AppState&) {
    // The slice arrives as Base64 text, unlike save_file's data, which is an array of byte values.
    return write_partial_file(args.text("transferId"), args.unsigned_integer("offset"), args.text("data"));
  });
  registry.add("get_partial_file_size", [](const CommandArgs& args, AppState&) { return partial_file_size(args.text("transferId")); });
  registry.add("finish_partial_file", [](const CommandArgs& args, AppState&) {
    return finish_partial_file(args.text("transferId"), args.text("fileName"));
  });
  registry.add("discard_partial_file", [](const CommandArgs& args, AppState&) { return discard_partial_file(args.text("transferId")); });
  registry.add("sha256_file_step", [](const CommandArgs& args, AppState&) {
    // Called again with the same jobId until the answer says it is done.
    return sha256_file_step(args.text("jobId"), args.text("path"));
  });
  registry.add("read_preview_file", [](const CommandArgs& args, AppState&) { return read_preview_file(args.text("path")); });
  registry.add("write_staged_file", [](const CommandArgs& args, AppState&) {
    // Staged files live under the data folder, not the desktop.
    return write_staged_file(data_dir(), args.text("stageId"), args.text("fileName"), args.unsigned_integer("offset"),
                             args.text("data"));
  });
  registry.add("remove_staged_file", [](const CommandArgs& args, AppState&) {
    return remove_staged_file(data_dir(), args.text("stageId"));
  });
}

}  // namespace quorvane::files
