#include "update/commands.h"

namespace korvo {

std::vector<CommandSpec> update_commands() {
  using namespace rows;
  return {
      {"korvo_update_state", {}, C::updates, R::handler, reply_not_yet, {"update"}},
      {"korvo_update_check", {}, C::updates, R::handler, reply_not_yet, {"update"}},
      {"korvo_update_later", {}, C::updates, R::handler, reply_not_yet, {"update"}},
      {"korvo_update_download", {}, C::updates, R::handler, reply_not_yet, {"update"}},
      {"korvo_update_install", {}, C::updates, R::inline_, reply_not_yet, {"update"}},
  };
}

}  // namespace korvo
