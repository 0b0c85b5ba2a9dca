#ifndef ArtServices_zorvdb_result_h
#define ArtServices_zorvdb_result_h

// zorv::db::result: a table of text cells as the conditions database returns it, and the row a
// writer fills in and hands back to the database.
//
// Columns are kept by name, in ascending byte order; each column holds one cell per row. A cell
// is its text and, for an array, the texts of its elements (the text then being the database's
// array notation "{a,b,c}"); a scalar cell has no elements.

#include "cetlib_except/exception.h"

#include <boost/lexical_cast.hpp>

#include <cstddef>
#include <iterator>
#include <map>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace zorv::db {

  class result
  {
  public:
    using cell_type = std::pair<std::string, std::vector<std::string>>;
    using column_type = std::vector<cell_type>;
    using cells_type = std::map<std::string, column_type>;

    result() = default;
    result(std::string query, std::string table_name)
      : query_{ std::move(query) }
      , table_name_{ std::move(table_name) }
    {
    }

    // ---- reading

    cells_type const& cells() const noexcept { return cells_; }
    std::string const& query() const noexcept { return query_; }
    std::string const& table_name() const noexcept { return table_name_; }
    // Column names in map order.
    std::vector<std::string> column_names() const
    {
      std::vector<std::string> names;
      names.reserve(cells_.size());
      for (auto const& [name, column] : cells_)
        names.push_back(name);
      return names;
    }
    // The number of rows: the longest column's cell count.
    std::size_t rows() const noexcept
    {
      std::size_t n = 0;
      for (auto const& [name, column] : cells_)
        if (column.size() > n) n = column.size();
      return n;
    }

    // Empties every column but keeps the columns and the table name: a result read from a
    // table becomes an empty row for that table.
    void wipe()
    {
      for (auto& [name, column] : cells_)
        column.clear();
    }

    bool check_cell(std::string const& column, std::size_t row) const
    {
      auto const it = cells_.find(column);
      return it != cells_.end() && it->second.size() > row;
    }
    bool check_cell(std::size_t column_index, std::size_t row) const
    {
      return column_index < cells_.size() &&
             std::next(cells_.begin(), column_index)->second.size() > row;
    }

    // The number of elements of a cell; 0 for a missing column or row.
    template<class T>
    std::size_t cell_elements(T const& column, std::size_t row) const
    {
      if (!check_cell(column, row)) return 0;
      return cell_at(column, row).second.size();
    }

    template<class T>
    bool check_cell(T const& column, std::size_t row, std::size_t cell_element) const
    {
      return cell_elements(column, row) > cell_element;
    }

    template<class T>
    T get(std::string const& column, std::size_t row) const
    {
      if (!check_cell(column, row))
        throw cet::exception("dbi::get")
          << "no cell (" << column << "," << row << ")" << table_suffix();
      try {
        return boost::lexical_cast<T>(cell_at(column, row).first);
      } catch (boost::bad_lexical_cast const& e) {
        throw cet::exception("dbi::get")
          << "bad cast in (" << column << "," << row << ")" << table_suffix() << ": " << e.what();
      }
    }

    template<class T>
    T get(std::string const& column, std::size_t row, std::size_t cell_element) const
    {
      if (!check_cell(column, row, cell_element))
        throw cet::exception("dbi::get")
          << "no cell (" << column << "," << row << "," << cell_element << ")" << table_suffix();
      try {
        return boost::lexical_cast<T>(cell_at(column, row).second[cell_element]);
      } catch (boost::bad_lexical_cast const& e) {
        throw cet::exception("dbi::get")
          << "bad cast in (" << column << "," << row << "," << cell_element << ")" << table_suffix()
          << ": " << e.what();
      }
    }

    template<class T>
    T get(std::size_t column_index, std::size_t row) const
    {
      if (!check_cell(column_index, row))
        throw cet::exception("dbi::get")
          << "no cell (" << column_index << "," << row << ")" << table_suffix();
      try {
        return boost::lexical_cast<T>(cell_at(column_index, row).first);
      } catch (boost::bad_lexical_cast const& e) {
        throw cet::exception("dbi::get") << "bad cast in (" << column_index << "," << row << ")"
                                         << table_suffix() << ": " << e.what();
      }
    }

    // ---- writing

    // Sets a scalar cell; the column must exist. Rows up to `row` are created empty as needed
    // and stay so even when the value does not convert.
    template<class T>
    void set(std::string const& column, std::size_t row, T const& value)
    {
      auto const it = cells_.find(column);
      if (it == cells_.end())
        throw cet::exception("dbi::set")
          << "column \"" << column << "\" does not exist" << table_suffix();
      auto& col = it->second;
      if (col.size() <= row) col.resize(row + 1);
      std::string text;
      try {
        text = boost::lexical_cast<std::string>(value);
      } catch (boost::bad_lexical_cast const& e) {
        throw cet::exception("dbi::set") << "bad cast to string setting (" << column << "," << row
                                         << ")" << table_suffix() << ": " << e.what();
      }
      col[row].first = std::move(text);
      col[row].second.clear();
    }

    // Sets one element of an array cell and rebuilds the cell's text in array notation; an
    // element never set shows as nothing between its commas.
    template<class T>
    void set(std::string const& column, std::size_t row, std::size_t cell_element, T const& value)
    {
      auto const it = cells_.find(column);
      if (it == cells_.end())
        throw cet::exception("dbi::set")
          << "column " << column << " does not exist" << table_suffix();
      auto& col = it->second;
      if (col.size() <= row) col.resize(row + 1);
      auto& elements = col[row].second;
      if (elements.size() <= cell_element) elements.resize(cell_element + 1);
      try {
        elements[cell_element] = boost::lexical_cast<std::string>(value);
      } catch (boost::bad_lexical_cast const& e) {
        throw cet::exception("dbi::set")
          << "bad cast to string setting (" << column << "," << row << "," << cell_element << ")"
          << table_suffix() << ": " << e.what();
      }
      std::string text = "{";
      for (auto const& element : elements)
        text += element + ",";
      text.back() = '}';
      col[row].first = std::move(text);
    }

    // ---- building, for the database back ends

    // Adds an empty column unless it exists.
    column_type& add_column(std::string const& name) { return cells_[name]; }
    void add_cell(std::string const& column, std::string text,
                  std::vector<std::string> elements = {})
    {
      cells_[column].emplace_back(std::move(text), std::move(elements));
    }

  private:
    std::string table_suffix() const
    {
      return table_name_.empty() ? std::string{} : " in table " + table_name_;
    }

    template<class T>
    cell_type const& cell_at(T const& column, std::size_t row) const
    {
      if constexpr (std::is_convertible_v<T const&, std::string const&>)
        return cells_.find(column)->second[row];
      else
        return std::next(cells_.begin(), static_cast<std::size_t>(column))->second[row];
    }

    cells_type cells_;
    std::string query_;
    std::string table_name_;
  };

} // namespace zorv::db

#endif
