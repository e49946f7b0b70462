#include "commands/registration.hpp"

#include "input/input_commands.hpp"
// Linked files, tables, path commands and search.
#include "files/global_search_commands.hpp"
#include "files/link_commands.hpp"
#include "files/path_commands.hpp"
#include "files/table_preview.hpp"
#include "files/web_links.hpp"
// Path search sessions and clipboard files.
#include "files/clipboard_files.hpp"
#include "files/path_search_commands.hpp"
// The studio's status and views; its publications.
#include "studio/publication_commands.hpp"
#include "studio/publication_file_commands.hpp"
#include "studio/studio_commands.hpp"
// The self-update's status.
#include "update/update_commands.hpp"
#include "update/update_install.hpp"
#include "studio/studio_repair_commands.hpp"
#include "update/automatic_updates.hpp"

namespace kestrova::desktop::commands {

std::shared_ptr<shell::CommandRegistry> desktop_command_registry() {
  auto registry = std::make_shared<shell::CommandRegistry>();
  // One line per module, sorted.
  register_account_commands(*registry);
  register_commerce_commands(*registry);
  register_composer_skills_command(*registry);
  register_conversation_commands(*registry);
  register_data_commands(*registry);
  input::register_input_commands(*registry);
  register_model_commands(*registry);
  register_profile_commands(*registry);
  register_startup_commands(*registry);
  register_submit_command(*registry);
  register_thread_commands(*registry);
  register_wechat_commands(*registry);
  // Follow-ups, questions, sources, folders, terminal I/O, model tests, catalogs.
  register_catalog_commands(*registry);
  register_folder_commands(*registry);
  register_followup_commands(*registry);
  register_model_test_commands(*registry);
  register_question_commands(*registry);
  register_source_commands(*registry);
  register_terminal_io_commands(*registry);
  // Reading, archives, feedback, terminal start, memory reset, thin bodies, open_local.
  register_archive_commands(*registry);
  register_feedback_commands(*registry);
  register_memory_reset_command(*registry);
  register_open_local_command(*registry);
  register_reading_commands(*registry);
  register_terminal_start_command(*registry);
  register_thin_commands(*registry);
  // Linked files, tables, path commands and search.
  global_search_commands::register_global_search_commands(*registry);
  link_commands::register_link_commands(*registry);
  path_commands::register_path_commands(*registry);
  table_preview::register_table_commands(*registry);
  web_links::register_web_link_commands(*registry);
  // Path search sessions and clipboard files.
  clipboard_files::register_clipboard_commands(*registry);
  path_search_commands::register_path_search_commands(*registry);
  studio::register_publication_commands(*registry);
  publication_file_commands::register_publication_file_commands(*registry);
  studio::register_studio_commands(*registry);
  update::update_commands::register_update_commands(*registry);
  update::update_install::register_update_install_command(*registry);
  studio::register_studio_repair_commands(*registry);
  update::automatic_updates::register_automatic_update_commands(*registry);
  return registry;
}

}  // namespace kestrova::desktop::commands
