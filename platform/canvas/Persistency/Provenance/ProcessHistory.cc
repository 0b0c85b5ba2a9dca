/*
 * Gathers in a JobProvenance what a job knows of the processes, inputs, modules and products
 * behind its data, and prints it as text or JSON. The adders append a record only when no equal
 * one is there, and then raise revision_. Earlier processes are stored once, and histories_ and
 * own_earlier_ refer to them by process id. The running process stays apart in current_ and is
 * joined on when history() or histories() builds its result. Records copy its name and id as they
 * are noted, so setCurrentProcess has to come first.
 */
#include "canvas/Persistency/Provenance/ProcessHistory.h"

#include "canvas/Persistency/Provenance/Credentials.h"
#include "canvas/Persistency/Provenance/ParameterSetID.h"
#include "canvas/Utilities/TypeID.h"
#include "cetlib/json_escape.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <ostream>
#include <random>
#include <sstream>

namespace art {

  namespace {
    // Compares with operator== along the whole list and keeps the order of arrival. The result is
    // true only when the item was appended, which the callers use to decide whether to raise
    // revision_.
    template<class T>
    bool add_once(std::vector<T>& list, T const& item)
    {
      if (std::find(list.begin(), list.end(), item) != list.end()) return false;
      list.push_back(item);
      return true;
    }

    // The array holds class name, label, instance and process in the order in which noteMade fills
    // it; the two must change together.
    bool same(std::array<std::string, 4> const& a, ProductKey const& k)
    {
      return a[0] == k.className && a[1] == k.label && a[2] == k.instance && a[3] == k.process;
    }
  }

  std::string productName(ProductKey const& key)
  {
    std::string name = friendlyClassName(std::string{ key.className });
    // An empty part still gets its underscore: label "daq", no instance and process "DAQ" end the
    // name with "_daq__DAQ.", so the fields keep their places.
    for (auto part : { key.label, key.instance, key.process })
      name.append("_").append(part);
    return name + ".";
  }

  std::string newProcessID()
  {
    std::random_device random;
    char text[33] = {};
    // Each draw fills eight digits, at offsets 0, 8, 16 and 24. The size 9 includes the
    // terminating zero, which the next round overwrites; the last one lands in text[32].
    for (int i = 0; i < 4; ++i)
      std::snprintf(text + 8 * i, 9, "%08x", static_cast<unsigned>(random()));
    return text;
  }

  std::string derivedProcessID(ProcessConfiguration const& p)
  {
    // Only name, release and configuration count, so two runs that agree in these share an id. The
    // 40 digits are cut to 32, the length newProcessID gives. A change to the prefix or the fields
    // would give the same old file another id.
    return sha1Hex("process of a file without process ids\n" + p.processName + "\n" +
                   p.releaseVersion + "\n" + p.configuration)
      .substr(0, 32);
  }

  std::string historyID(std::vector<ProcessConfiguration> const& history)
  {
    // Each id ends with a newline, so both the order of the processes and the borders between ids
    // count in the hash.
    std::string ids;
    for (auto const& p : history)
      ids += p.processID + "\n";
    return sha1Hex(ids);
  }

  void JobProvenance::addProcess(ProcessConfiguration p)
  {
    if (p.processID.empty()) p.processID = derivedProcessID(p);
    // The first record with an id wins: a later one is dropped without a new revision, even when
    // its other fields differ.
    if (findProcess(p.processID)) return;
    processes_.push_back(std::move(p));
    ++revision_;
  }

  void JobProvenance::addHistory(std::vector<ProcessConfiguration> const& processes)
  {
    std::vector<std::string> ids;
    for (auto const& p : processes) {
      addProcess(p);
      // addProcess filled a missing id in its own copy only, so it is derived again here; the same
      // fields give the same id.
      ids.push_back(p.processID.empty() ? derivedProcessID(p) : p.processID);
    }
    // An empty history is not stored. The processes were added above, so findProcess can resolve
    // the ids that go into histories_.
    if (!ids.empty() && add_once(histories_, ids)) ++revision_;
  }

  void JobProvenance::addInputFile(InputFileRecord const& f)
  {
    if (add_once(input_files_, f)) ++revision_;
  }

  void JobProvenance::addConditions(ConditionsRecord const& c)
  {
    if (add_once(conditions_, c)) ++revision_;
  }

  void JobProvenance::addModule(ModuleRecord const& m)
  {
    if (add_once(modules_, m)) ++revision_;
  }

  void JobProvenance::addProduct(ProductRecord const& p)
  {
    // Appending leaves the indexes that made_ holds into products_ valid. Parents are part of the
    // comparison, so records that differ only in them both stay.
    if (add_once(products_, p)) ++revision_;
  }

  void JobProvenance::setCurrentProcess(ProcessConfiguration const& p)
  {
    current_ = p;
    // Calling this again with an empty id draws a new one, while records noted before keep the id
    // they copied.
    if (current_.processID.empty()) current_.processID = newProcessID();
    ++revision_;
  }

  std::string JobProvenance::addOwnEarlierProcess(std::string const& name,
                                                  std::string const& configuration,
                                                  std::string const& parameter_set_id)
  {
    // A name already in use returns its id at once; the configuration and parameter set id passed
    // with it are then ignored.
    if (name == current_.processName) return current_.processID;
    for (auto const& id : own_earlier_)
      if (findProcess(id)->processName == name) return id;
    ProcessConfiguration p;
    p.processName = name;
    // Release, host, user, start time and ROOT version are copied as they stand now, so the
    // running process has to be set before this call.
    p.releaseVersion = current_.releaseVersion;
    p.configuration = withoutCredentials(configuration);
    p.processID = newProcessID();
    p.parameterSetID = parameter_set_id;
    p.host = current_.host;
    p.user = current_.user;
    p.startTime = current_.startTime;
    p.rootVersion = current_.rootVersion;
    // Being listed here lets processIDOf and setRootVersion find the process. addHistory then
    // stores the process itself, on which the unchecked lookup at the top of this method relies.
    own_earlier_.push_back(p.processID);
    addHistory({ p });
    return p.processID;
  }

  void JobProvenance::setRootVersion(std::string const& version)
  {
    if (current_.rootVersion != version) {
      current_.rootVersion = version;
      ++revision_;
    }
    // Processes that came with the input keep the ROOT version they were recorded with.
    for (auto& p : processes_)
      if (std::find(own_earlier_.begin(), own_earlier_.end(), p.processID) != own_earlier_.end())
        p.rootVersion = version;
  }

  void JobProvenance::setConditionsDatabase(std::string const& backend, std::string const& name)
  {
    current_.conditionsBackend = backend;
    current_.conditionsDatabase = withoutCredentials(name);
    ++revision_;
  }

  void JobProvenance::noteConditionsRow(std::string const& table, long long id, long long run)
  {
    // Reading the same row again in the same process makes an equal record, so the list and the
    // revision stay as they are.
    addConditions({ current_.processName, table, id, run, current_.processID });
  }

  void JobProvenance::noteModule(std::string const& label, std::string const& type,
                                 std::string const& parameter_set_id)
  {
    addModule({ current_.processName, current_.processID, label, type, parameter_set_id });
  }

  // Finds the product by its four key parts, adds it on first sight, then appends the parents not
  // yet noted. Repeating a call with the same arguments changes nothing. For a product already
  // known, module_label is not looked at.
  void JobProvenance::noteMade(ProductKey const& made, std::string const& module_label,
                               std::vector<ProductKey> const& read)
  {
    Made* entry = nullptr;
    for (auto& m : made_)
      if (same(m.key, made)) {
        entry = &m;
        break;
      }
    if (!entry) {
      // The process id is looked up by name, since the product may belong to an earlier process
      // this job stands for.
      products_.push_back({ std::string{ made.process },
                            processIDOf(made.process),
                            productName(made),
                            module_label,
                            {} });
      // ProductKey only views its text, so owned copies are kept for later calls. The index is
      // taken after the push above, so the first product gets 0; unlike a pointer it stays good
      // when products_ reallocates.
      made_.push_back({ { std::string{ made.className }, std::string{ made.label },
                          std::string{ made.instance }, std::string{ made.process } },
                        products_.size() - 1,
                        {} });
      // Taken after the push_back, which may move the elements of made_.
      entry = &made_.back();
      ++revision_;
    }
    for (auto const& k : read) {
      // Comparing key parts avoids building a product name for a parent that is already known.
      if (std::any_of(entry->parents.begin(), entry->parents.end(),
                      [&](auto const& p) { return same(p, k); }))
        continue;
      entry->parents.push_back({ std::string{ k.className }, std::string{ k.label },
                                 std::string{ k.instance }, std::string{ k.process } });
      // Each parent goes into two lists: its key above for later comparisons, its name here for
      // the record that is printed.
      products_[entry->record].parents.push_back(productName(k));
      ++revision_;
    }
  }

  // Searches the earlier processes only, not current_. The pointer may dangle once processes_
  // grows.
  ProcessConfiguration const* JobProvenance::findProcess(std::string const& id) const
  {
    for (auto const& p : processes_)
      if (p.processID == id) return &p;
    return nullptr;
  }

  std::string JobProvenance::processIDOf(std::string_view name) const
  {
    if (name == current_.processName) return current_.processID;
    for (auto const& id : own_earlier_)
      if (auto const* p = findProcess(id); p && p->processName == name) return id;
    // Names known only from the input's processes are not searched, and give an empty id.
    return {};
  }

  // Expands the stored ids into full processes. With histories A, B and C and a running D the
  // result is A, B, D and C, D; without stored histories it is D alone, and without a running
  // process either it is empty.
  std::vector<std::vector<ProcessConfiguration>> JobProvenance::histories() const
  {
    std::vector<std::vector<ProcessConfiguration>> all;
    bool const running = !current_.processName.empty();
    for (auto const& ids : histories_) {
      std::vector<ProcessConfiguration> h;
      // Dereferenced without a check: addHistory stored the process before its id.
      for (auto const& id : ids)
        h.push_back(*findProcess(id));
      if (running) h.push_back(current_);
      all.push_back(std::move(h));
    }
    if (all.empty() && running) all.push_back({ current_ });
    return all;
  }

  std::vector<ProcessConfiguration> JobProvenance::history() const
  {
    auto all = processes_;
    if (!current_.processName.empty()) all.push_back(current_);
    return all;
  }

  void JobProvenance::clear()
  {
    auto const revision = revision_;
    *this = JobProvenance{};
    // The count goes on from its old value, 7 to 8 and not back to 0, so a writer that remembers 7
    // sees the change.
    revision_ = revision + 1;
  }

  JobProvenance& jobProvenance()
  {
    // Created on the first call; later calls return the same object.
    static JobProvenance record;
    return record;
  }

  namespace {

    std::string or_unknown(std::string const& s, char const* unknown = "(not recorded)")
    {
      return s.empty() ? unknown : s;
    }

    ModuleRecord const* find_module(JobProvenance const& provenance, std::string const& process_id,
                                    std::string const& label)
    {
      // Both id and label must match, since modules of different processes can share a label.
      for (auto const& m : provenance.modules())
        if (m.processID == process_id && m.label == label) return &m;
      return nullptr;
    }

  }

  void printProvenance(std::ostream& os, JobProvenance const& provenance, bool with_configuration)
  {
    // The text is built here and handed to os in one piece at the end, so format settings of os do
    // not alter the numbers.
    std::ostringstream out;
    auto const history = provenance.history();
    auto const& current = provenance.current();
    // Filled by the loop over the processes below; who() and the list of histories read it
    // afterwards.
    std::map<std::string, int> number; // process id -> position in the list
    out << "Process history (oldest first): " << history.size()
        << (history.size() == 1 ? " process\n" : " processes\n");
    int n = 0;
    for (auto const& p : history) {
      number[p.processID] = ++n;
      out << "  " << n << ". " << p.processName << " (release " << p.releaseVersion << ")"
          << (!current.processName.empty() && p.processID == current.processID ? " this job" : "")
          << "\n";
      // Either field is enough to show the details, with the empty ones marked as not recorded.
      if (!p.parameterSetID.empty() || !p.host.empty()) {
        out << "       parameter set " << or_unknown(p.parameterSetID) << ", process id "
            << p.processID << "\n";
        out << "       host " << or_unknown(p.host) << ", user " << or_unknown(p.user)
            << ", started " << or_unknown(p.startTime) << ", ROOT "
            << or_unknown(p.rootVersion, "(not used)") << "\n";
        out << "       conditions database: "
            << (p.conditionsBackend.empty()
                  ? std::string{ "none" }
                  : p.conditionsBackend + ", " + or_unknown(p.conditionsDatabase))
            << "\n";
      } else {
        out << "       (written before hosts, ids and databases were recorded)\n";
      }
      if (!with_configuration) continue;
      for (auto const& m : provenance.modules())
        if (m.processID == p.processID)
          out << "       module " << m.label << " (" << m.type << "), parameter set "
              << m.parameterSetID << "\n";
      // Split into lines so that each line of the configuration gets the indentation.
      std::istringstream lines{ p.configuration };
      for (std::string line; std::getline(lines, line);)
        out << "       " << line << "\n";
    }
    // A process by its name, and by its number when several have that name (files of several
    // histories).
    auto const who = [&](std::string const& name, std::string const& id) {
      // With two processes named "DAQ", numbered 1 and 2, the second is shown as "DAQ (2)"; a
      // single one stays "DAQ". An id that is not in the list also leaves the bare name.
      auto const same_name = std::count_if(history.begin(), history.end(),
                                           [&](auto const& p) { return p.processName == name; });
      auto const found = number.find(id);
      return same_name > 1 && found != number.end()
               ? name + " (" + std::to_string(found->second) + ")"
               : name;
    };
    auto const histories = provenance.histories();
    // A single history would only repeat the process list above.
    if (histories.size() > 1) {
      out << "Histories: " << histories.size()
          << " (one for each line of processes that made the data; numbers as above)\n";
      int h = 0;
      for (auto const& list : histories) {
        out << "  " << ++h << ":";
        for (std::size_t i = 0; i < list.size(); ++i)
          out << (i ? " -> " : " ") << list[i].processName << " (" << number[list[i].processID]
              << ")";
        out << "\n";
      }
    }
    out << "Input files: " << provenance.inputFiles().size() << "\n";
    for (auto const& f : provenance.inputFiles()) {
      out << "  " << who(f.processName, f.processID) << " read " << f.fileName << "\n";
      // The second line is left out when path, size and GUID are all unknown. Size 0 counts as
      // known; a negative size does not.
      if (!f.fullPath.empty() || f.size >= 0 || !f.guid.empty())
        out << "       path " << or_unknown(f.fullPath) << ", "
            << (f.size >= 0 ? std::to_string(f.size) + " bytes" : std::string{ "size unknown" })
            << ", GUID " << or_unknown(f.guid) << ", checksum " << or_unknown(f.checksum) << "\n";
    }
    out << "Conditions rows read: " << provenance.conditions().size() << "\n";
    for (auto const& c : provenance.conditions())
      out << "  " << who(c.processName, c.processID) << " read " << c.table << " id " << c.id
          << " (run " << c.run << ")\n";
    out << "Products: " << provenance.products().size()
        << " (the module that made each and the products it read)\n";
    for (auto const& p : provenance.products()) {
      out << "  " << p.product << "\n       made by " << who(p.processName, p.processID)
          << " module " << p.moduleLabel;
      // Without a matching module record the label stands alone.
      if (auto const* m = find_module(provenance, p.processID, p.moduleLabel))
        out << " (" << m->type << ", parameter set " << m->parameterSetID << ")";
      out << "\n";
      if (p.parents.empty()) out << "       read no product\n";
      for (auto const& parent : p.parents)
        out << "       read " << parent << "\n";
    }
    os << out.str() << std::flush;
  }

  namespace {

    std::string json(std::string_view s)
    {
      return "\"" + cet::json_escape(s) + "\"";
    }

    // Writes `items` as a JSON array, each through `item`.
    template<class List, class F>
    void array(std::ostream& out, char const* name, List const& items, F&& item)
    {
      out << "  " << json(name) << ": [";
      bool first = true;
      for (auto const& i : items) {
        // The separator goes before each item, so no comma follows the last one, which JSON would
        // not allow. An empty list ends up as "[]" on one line.
        out << (first ? "\n    " : ",\n    ");
        first = false;
        item(i);
      }
      out << (first ? "]" : "\n  ]");
    }

  }

  // Unlike the text form, this includes the configuration each time and leaves unknown values as
  // they are stored: empty strings, and -1 for a size. array() writes no comma after its bracket,
  // so the separators between the lists are written here.
  void printProvenanceJSON(std::ostream& os, JobProvenance const& provenance)
  {
    std::ostringstream out;
    out << "{\n";
    array(out, "processes", provenance.history(), [&](ProcessConfiguration const& p) {
      out << "{\"processName\": " << json(p.processName) << ", \"processID\": " << json(p.processID)
          << ", \"releaseVersion\": " << json(p.releaseVersion)
          << ", \"parameterSetID\": " << json(p.parameterSetID) << ", \"host\": " << json(p.host)
          << ", \"user\": " << json(p.user) << ", \"startTime\": " << json(p.startTime)
          << ", \"rootVersion\": " << json(p.rootVersion)
          << ", \"conditionsBackend\": " << json(p.conditionsBackend)
          << ", \"conditionsDatabase\": " << json(p.conditionsDatabase)
          << ", \"configuration\": " << json(p.configuration) << "}";
    });
    out << ",\n";
    array(out, "histories", provenance.histories(),
          [&](std::vector<ProcessConfiguration> const& h) {
            // The id covers the running process too, as histories() puts it at the end. Only
            // process ids are listed; the details are found under "processes".
            out << "{\"historyID\": " << json(historyID(h)) << ", \"processIDs\": [";
            for (std::size_t i = 0; i < h.size(); ++i)
              out << (i ? ", " : "") << json(h[i].processID);
            out << "]}";
          });
    out << ",\n";
    array(out, "inputFiles", provenance.inputFiles(), [&](InputFileRecord const& f) {
      out << "{\"processName\": " << json(f.processName) << ", \"processID\": " << json(f.processID)
          << ", \"fileName\": " << json(f.fileName) << ", \"fullPath\": " << json(f.fullPath)
          << ", \"size\": " << f.size << ", \"guid\": " << json(f.guid)
          << ", \"checksum\": " << json(f.checksum) << "}";
    });
    out << ",\n";
    array(out, "conditions", provenance.conditions(), [&](ConditionsRecord const& c) {
      out << "{\"processName\": " << json(c.processName) << ", \"processID\": " << json(c.processID)
          << ", \"table\": " << json(c.table) << ", \"id\": " << c.id << ", \"run\": " << c.run
          << "}";
    });
    out << ",\n";
    array(out, "modules", provenance.modules(), [&](ModuleRecord const& m) {
      out << "{\"processName\": " << json(m.processName) << ", \"processID\": " << json(m.processID)
          << ", \"label\": " << json(m.label) << ", \"type\": " << json(m.type)
          << ", \"parameterSetID\": " << json(m.parameterSetID) << "}";
    });
    out << ",\n";
    array(out, "products", provenance.products(), [&](ProductRecord const& p) {
      out << "{\"product\": " << json(p.product) << ", \"processName\": " << json(p.processName)
          << ", \"processID\": " << json(p.processID)
          << ", \"moduleLabel\": " << json(p.moduleLabel) << ", \"parents\": [";
      for (std::size_t i = 0; i < p.parents.size(); ++i)
        out << (i ? ", " : "") << json(p.parents[i]);
      out << "]}";
    });
    out << "\n}\n";
    os << out.str() << std::flush;
  }

}
