/*
 * Binds file command names to their handlers: the lambdas pull typed arguments out of CommandArgs,
 * pass them on and return the handler's result. None of them uses AppState.
 */
#include "files/commands.hpp"

#include "command/registry.hpp"
#include "files/desktop_dir.hpp"
#include "files/file_access.hpp"
#include "files/text.hpp"

namespace quorvane::files {

void register_commands(Registry& registry) {
  registry.add("list_directory", [](const CommandArgs& args, AppState&) { return list_directory(args.text("path")); });
  registry.add("read_file_chunk", [](const CommandArgs& args, AppState&) {
    return read_file_chunk(args.text("path"), args.unsigned_integer("offset"), args.unsigned_integer("length"));
  });
  registry.add("save_file", [](const CommandArgs& args, AppState&) {
    return save_file(args.text("path"), args.bytes("data"));
  });
  // Received files go to the desktop, although the command's name says downloads.
  registry.add("get_downloads_dir", [](const CommandArgs&, AppState&) -> CommandResult {
    auto desktop = desktop_dir();
    if (!desktop) return fail("could not determine desktop directory");
    // A Linux path may hold bytes that are not UTF-8, which JSON text cannot carry, so it is
    // converted first.
    return json(utf8_lossy(desktop->string()));
  });
}

}  // namespace quorvane::files
