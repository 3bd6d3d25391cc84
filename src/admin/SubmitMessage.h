#pragma once
#include <ostream>
#include <string>
#include <vector>

#include "db/SendMessageRows.h"

class CDbAccess;

// "kova-admin submit": one row of the submission table from options, for operators and
// scripts; the service composes, queues and deletes it.
namespace admin {

struct SubmitOptions {
    SendMessageRow row;
    std::string htmlFile, textFile;
    std::vector<std::string> attachFiles;
    std::vector<std::string> headers;
    std::string schedule;
    int count = 1;
};

// Takes the option at args[i] (and its value) when it is one of submit's; false for any other.
// A missing or malformed value throws std::invalid_argument.
bool TakeSubmitOption(const std::vector<std::string>& args, size_t& i, SubmitOptions& options);
// Checks the options and reads the named files into the row; throws std::invalid_argument
// (a usage error) or std::runtime_error (a file that cannot be read).
void CompleteSubmitOptions(SubmitOptions& options);
// Inserts count copies of the row in one transaction and prints each sm_no on a line.
void SubmitMessages(CDbAccess& db, const SubmitOptions& options, std::ostream& out);

}  // namespace admin
