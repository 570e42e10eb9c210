#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace quorvane::util {

// Splits comma-separated text into rows of cells in the common spreadsheet dialect (RFC 4180
// as spreadsheets write it, and as Python's csv reader reads it): a cell may be quoted, "" in
// a quoted cell is one quote, CR, LF and CR LF end a row outside quotes and belong to the cell
// inside them; a quote inside an unquoted cell is an ordinary character, and whatever follows
// a closing quote up to the next comma joins the cell. An empty line is a row without cells.
// Text that ends inside a quoted cell ends that cell.
std::vector<std::vector<std::string>> read_csv_rows(std::string_view text);

}  // namespace quorvane::util
