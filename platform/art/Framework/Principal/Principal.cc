/*
 * Keeps products in one list of entries that is searched linearly. putWrapped adds a finished
 * product, addDelayed only a loader; findEntry and load run that loader on first demand and cache
 * the result in the entry's mutable fields, so even const lookups can change the store. The time
 * spent in loaders is summed for the whole process. Entry pointers handed out hold only until the
 * next entry is added, which may reallocate the list.
 */
#include "art/Framework/Principal/Principal.h"

#include "cetlib_except/exception.h"

#include <chrono>

namespace art {

  namespace {
    // One event thread: a plain sum.
    double delayed_read_seconds = 0;

    std::unique_ptr<EDProduct> timed_load(ProductEntry const& e, std::type_info const& wrapper_type)
    {
      auto const t0 = std::chrono::steady_clock::now();
      struct Charge
      {
        std::chrono::steady_clock::time_point t0;
        // Runs after the loader has returned or thrown, so a failed read is charged too.
        ~Charge()
        {
          delayed_read_seconds +=
            std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        }
      } const charge{ t0 };
      return e.loader(wrapper_type);
    }
  }

  double delayedReadSeconds() noexcept
  {
    return delayed_read_seconds;
  }

  void Principal::putWrapped(std::unique_ptr<EDProduct> wrapped, std::type_info const& wrapper_type,
                             std::string const& class_name, std::string const& label,
                             std::string const& instance, std::string const& process)
  {
    // Compares class names as well as types, because a delayed entry has no wrapper type until it
    // is read.
    for (auto const& e : entries_) {
      if (e.label == label && e.instance == instance && e.process == process &&
          (e.class_name == class_name || (e.wrapper_type && *e.wrapper_type == wrapper_type)))
        throw cet::exception("ProductPutFailure")
          << "a product of type " << class_name << " with label \"" << label << "\", instance \""
          << instance << "\" and process \"" << process << "\" is already present";
    }
    ProductEntry e;
    e.label = label;
    e.instance = instance;
    e.process = process;
    e.class_name = class_name;
    e.wrapper_type = &wrapper_type;
    e.product = std::move(wrapped);
    entries_.push_back(std::move(e));
  }

  // Leaves wrapper_type null, which tells findEntry that only the loader can decide whether the
  // type matches. No duplicate check is made here.
  void Principal::addDelayed(
    std::string const& label, std::string const& instance, std::string const& process,
    std::string const& class_name,
    std::function<std::unique_ptr<EDProduct>(std::type_info const&)> loader)
  {
    ProductEntry e;
    e.label = label;
    e.instance = instance;
    e.process = process;
    e.class_name = class_name;
    e.loader = std::move(loader);
    entries_.push_back(std::move(e));
  }

  EDProduct const* Principal::find(std::type_info const& wrapper_type, std::string const& label,
                                   std::string const& instance, std::string const& process) const
  {
    auto const* e = findEntry(wrapper_type, label, instance, process);
    return e ? e->product.get() : nullptr;
  }

  ProductEntry const* Principal::findEntry(std::type_info const& wrapper_type,
                                           std::string const& label, std::string const& instance,
                                           std::string const& process) const
  {
    // Goes from the newest entry to the oldest. If processes A and B both put the same label, an
    // empty process finds B's product when it was added last, while asking for A skips it.
    for (auto it = entries_.rbegin(); it != entries_.rend(); ++it) {
      auto const& e = *it;
      if (e.label != label || e.instance != instance) continue;
      if (!process.empty() && e.process != process) continue;
      if (e.wrapper_type) {
        if (*e.wrapper_type != wrapper_type) continue;
        if (!e.product && e.loader) e.product = timed_load(e, wrapper_type);
        if (e.product) return &e;
        continue;
      }
      if (!e.loader) continue;
      // A null result means another stored type. The entry then stays unread, so a later request
      // with a different type can still try it.
      auto product = timed_load(e, wrapper_type);
      if (!product) continue;
      e.wrapper_type = &wrapper_type;
      e.product = std::move(product);
      return &e;
    }
    return nullptr;
  }

  // An entry already read is returned without running its loader again; one with neither product
  // nor loader gives null.
  EDProduct const* Principal::load(ProductEntry const& e) const
  {
    if (!e.product && e.loader) {
      // A null type asks the loader for the product as it is stored.
      e.product = timed_load(e, typeid(void));
      // Its type is now known: a later find() takes it as it is instead of reading it again.
      if (e.product) e.wrapper_type = &typeid(*e.product);
    }
    return e.product.get();
  }

}
