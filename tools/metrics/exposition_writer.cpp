/*
 * Appends samples of table families and of families from elsewhere to the caller's string.
 * family() selects a table row and clears the header flag; sample() then goes through
 * begin_sample(), which writes the header once, the name and the labels, and adds the value and
 * newline itself. foreign_family() and foreign_line() bypass the table, its label check and that
 * flag.
 */
#include "exposition_writer.h"

namespace corvane::metrics {

bool exposition_writer::begin_sample(std::initializer_list<std::string_view> labels) {
    if (current_ == nullptr || labels.size() != current_->label_count) {
        faults_++;
        return false;
    }
    if (!header_written_) {
        tool::append_family_header(out_, format_, current_->name, type_name(current_->type),
                                   current_->unit, current_->help);
        header_written_ = true;
    }
    out_ += current_->name;
    if (labels.size() != 0) {
        char separator = '{';
        std::size_t i = 0;
        for (const std::string_view value : labels) {
            out_ += separator;
            out_ += current_->labels[i++];
            out_ += "=\"";
            tool::append_label_value(out_, value.data(), value.size());
            out_ += '"';
            separator = ',';
        }
        out_ += '}';
    }
    out_ += ' ';
    return true;
}

void exposition_writer::sample(std::initializer_list<std::string_view> labels, uint64_t value) {
    if (!begin_sample(labels)) return;
    tool::append_value(out_, value);
    out_ += '\n';
}

void exposition_writer::sample(std::initializer_list<std::string_view> labels, double value) {
    if (!begin_sample(labels)) return;
    tool::append_value(out_, value);
    out_ += '\n';
}

void exposition_writer::foreign_family(std::string_view name, std::string_view type,
                                       std::string_view help) {
    // With no table family selected, a sample() made before the next family() is dropped and
    // counted, not filed under the foreign header.
    current_ = nullptr;
    tool::append_family_header(out_, format_, name, type, "", help);
}

void exposition_writer::foreign_line(std::string_view line) {
    out_ += line;
    out_ += '\n';
}

} // namespace corvane::metrics
