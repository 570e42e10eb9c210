/*
 * Splits CSV text with a state machine that reads one character at a time, collecting into `cell`,
 * then `row`, then `rows`. The state decides whether a quote, comma or line break is syntax or
 * content.
 */
#include "quorvane/util/csv.h"

namespace quorvane::util {

std::vector<std::vector<std::string>> read_csv_rows(std::string_view text) {
  std::vector<std::vector<std::string>> rows;
  std::vector<std::string> row;
  std::string cell;
  enum class State { RowStart, CellStart, Unquoted, Quoted, QuoteInQuoted } state = State::RowStart;

  auto end_cell = [&] {
    row.push_back(std::move(cell));
    cell.clear();
  };
  auto end_row = [&] {
    rows.push_back(std::move(row));
    row.clear();
  };

  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (state == State::Quoted) {
      if (c == '"') {
        state = State::QuoteInQuoted;
      } else {
        cell.push_back(c);
      }
    } else if (state == State::QuoteInQuoted && c == '"') {
      // The second quote of a pair: `""` adds one quote and the cell stays quoted.
      cell.push_back('"');
      state = State::Quoted;
    } else if (c == '"' && (state == State::RowStart || state == State::CellStart)) {
      state = State::Quoted;
    } else if (c == '\r' || c == '\n') {
      // In RowStart the line is empty and gets no cell; after "a," the state is CellStart, so an
      // empty second cell is added.
      if (state != State::RowStart) end_cell();
      end_row();
      if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
      state = State::RowStart;
    } else if (c == ',') {
      end_cell();
      state = State::CellStart;
    } else {
      cell.push_back(c);
      state = State::Unquoted;
    }
  }
  // Text that ends with a line break is back in RowStart and gains no extra row.
  if (state != State::RowStart) {
    end_cell();
    end_row();
  }
  return rows;
}

}  // namespace quorvane::util
