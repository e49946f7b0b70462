#pragma once

// The command bodies of the desktop, assembled into one registry. Each
// module's registration function is one line of registration.cpp.

#include <memory>

#include "shell/commands.hpp"

namespace kestrova::desktop::commands {

// The registry with every module's bodies.
std::shared_ptr<shell::CommandRegistry> desktop_command_registry();

// The modules' registration functions.
void register_startup_commands(shell::CommandRegistry& registry);
void register_profile_commands(shell::CommandRegistry& registry);
void register_model_commands(shell::CommandRegistry& registry);
void register_conversation_commands(shell::CommandRegistry& registry);
void register_submit_command(shell::CommandRegistry& registry);
// Thread copies, edits, models and topics.
void register_thread_commands(shell::CommandRegistry& registry);
void register_account_commands(shell::CommandRegistry& registry);
void register_wechat_commands(shell::CommandRegistry& registry);
void register_commerce_commands(shell::CommandRegistry& registry);
// Follow-ups, questions and goals, source reads, folders and memory, terminal
// input and output, model tests, catalogs and the model list.
void register_followup_commands(shell::CommandRegistry& registry);
void register_question_commands(shell::CommandRegistry& registry);
void register_source_commands(shell::CommandRegistry& registry);
void register_folder_commands(shell::CommandRegistry& registry);
void register_terminal_io_commands(shell::CommandRegistry& registry);
void register_model_test_commands(shell::CommandRegistry& registry);
void register_catalog_commands(shell::CommandRegistry& registry);
// Market data: the status, the automatic-sync setting, the preview.
void register_data_commands(shell::CommandRegistry& registry);
// Reading, archives, feedback, terminal start, memory reset, thin bodies, open_local.
void register_reading_commands(shell::CommandRegistry& registry);
void register_archive_commands(shell::CommandRegistry& registry);
void register_feedback_commands(shell::CommandRegistry& registry);
void register_terminal_start_command(shell::CommandRegistry& registry);
void register_memory_reset_command(shell::CommandRegistry& registry);
void register_thin_commands(shell::CommandRegistry& registry);
void register_open_local_command(shell::CommandRegistry& registry);
// The skills the message composer offers.
void register_composer_skills_command(shell::CommandRegistry& registry);

}  // namespace kestrova::desktop::commands
