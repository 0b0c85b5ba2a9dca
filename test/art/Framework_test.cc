// The event store and the views modules see: puts held back until a module returns, the
// produces<T>() check, lookups by label, instance and input tag, delayed products, services.

#include "art/Framework/Core/ModuleMacros.h"
#include "art/Framework/Services/Registry/ServiceHandle.h"
#include "art/Framework/Services/Registry/ServiceMacros.h"
#include "artdaq-core/Data/Fragment.hh"
#include "canvas/Utilities/TypeID.h"

#include <gtest/gtest.h>

#include <chrono>
#include <iomanip>
#include <thread>

namespace {

  // The single product type used here; tests tell the products apart by their values, {1, 2}
  // without an instance name and {3} for "late".
  struct Hits
  {
    std::vector<int> values;
  };

  // Puts two products of one type, so only the instance name separates them. With fail set it
  // throws between the puts, when the first has already been handed to the event.
  class Maker : public art::EDProducer
  {
  public:
    explicit Maker(fhicl::ParameterSet const& ps)
      : EDProducer{ ps }
      , fail_{ ps.get<bool>("fail", false) }
    {
      // Each put in produce needs its declaration here; a put without one throws, as Undeclared
      // shows.
      produces<Hits>();
      produces<Hits>("late");
    }
    void produce(art::Event& e) override
    {
      e.put(std::make_unique<Hits>(Hits{ { 1, 2 } }));
      if (fail_) throw cet::exception("Boom") << "after the put";
      e.put(std::make_unique<Hits>(Hits{ { 3 } }), "late");
    }

  private:
    bool fail_;
  };

  // Calls no produces, so running it must throw. The lookup test borrows only its module
  // description and never runs it.
  class Undeclared : public art::EDProducer
  {
  public:
    explicit Undeclared(fhicl::ParameterSet const& ps)
      : EDProducer{ ps }
    {
    }
    void produce(art::Event& e) override { e.put(std::make_unique<Hits>()); }
  };

  // Builds a module without a job around it. The text is FHiCL, and the empty default leaves each
  // parameter at its own default.
  template<class M>
  std::unique_ptr<M> make(std::string const& label, std::string const& text = "")
  {
    auto m = std::make_unique<M>(fhicl::ParameterSet::make(text));
    // Must come before doEvent: the label and the process name "PROC" given here are what lookups
    // such as "hits:late:PROC" match.
    m->setModuleDescription({ label, "Test", "PROC" });
    return m;
  }

  struct Counter
  {
    Counter(fhicl::ParameterSet const& ps, art::ActivityRegistry& reg)
      : step{ ps.get<int>("step", 1) }
    {
      // The callback captures this, so it must not be invoked once the Counter is gone.
      reg.sPreBeginRun.watch([this](art::Run const& r) { last_run = r.run(); });
    }
    int step;
    int last_run = 0;
  };

}

DEFINE_ART_SERVICE(Counter)

TEST(Framework, ProductsAreFoundByLabelInstanceAndTag)
{
  art::EventPrincipal ep{ art::EventID{ 1, 0, 5 } };
  auto maker = make<Maker>("hits");
  EXPECT_TRUE(maker->doEvent(ep));

  auto reader = make<Undeclared>("reader");
  // A second view of the same principal, under another module's description, as a later module in
  // the job would have it.
  art::Event e{ ep, reader->moduleDescription() };
  art::Handle<Hits> h;
  EXPECT_TRUE(e.getByLabel("hits", "", h));
  EXPECT_EQ(h->values, (std::vector<int>{ 1, 2 }));
  // A tag reads label:instance:process; with the process left out, as here, the product of "PROC"
  // matches.
  EXPECT_TRUE(e.getByLabel(art::InputTag{ "hits:late" }, h));
  EXPECT_EQ(h->values, std::vector<int>{ 3 });
  EXPECT_TRUE(e.getByLabel(art::InputTag{ "hits:late:PROC" }, h));
  // The handle was valid after the lookup before, so this also checks that a failed lookup clears
  // it and that dereferencing it then throws.
  EXPECT_FALSE(e.getByLabel(art::InputTag{ "hits:late:OTHER" }, h));
  EXPECT_FALSE(h.isValid());
  EXPECT_THROW(*h, cet::exception);
  // Label and instance fit but the type does not, which counts as not found.
  art::Handle<std::vector<int>> wrong_type;
  EXPECT_FALSE(e.getByLabel("hits", "", wrong_type));
  EXPECT_EQ(e.getValidHandle<Hits>("hits")->values.size(), 2u);
  auto const tag = fhicl::ParameterSet::make("input: \"hits:late\"").get<art::InputTag>("input");
  EXPECT_EQ(tag, (art::InputTag{ "hits", "late" }));
  EXPECT_THROW(e.getValidHandle<Hits>("nothing"), cet::exception);
}

TEST(Framework, AModuleThatThrowsLeavesNothingBehind)
{
  art::EventPrincipal ep{ art::EventID{ 1, 0, 1 } };
  auto maker = make<Maker>("hits", "fail: true");
  EXPECT_THROW(maker->doEvent(ep), cet::exception);
  // Maker had already put {1, 2} when it threw, so an empty list shows that puts reach the
  // principal only after produce returns.
  EXPECT_TRUE(ep.entries().empty());
}

TEST(Framework, PutsMustBeDeclaredAndUnique)
{
  art::EventPrincipal ep{ art::EventID{ 1, 0, 1 } };
  auto undeclared = make<Undeclared>("u");
  // Caught by hand, since EXPECT_THROW would check the type of the exception but not its category.
  try {
    undeclared->doEvent(ep);
    FAIL() << "an undeclared put must throw";
  } catch (cet::exception const& e) {
    EXPECT_EQ(e.category(), "ProductRegistrationFailure");
  }
  auto maker = make<Maker>("hits");
  maker->doEvent(ep);
  // The first run stored both products; the second offers the same label, instance and process
  // again.
  EXPECT_THROW(maker->doEvent(ep), cet::exception) << "the same product twice in one event";
}

TEST(Framework, DelayedProductsAreReadOnFirstUse)
{
  art::EventPrincipal ep{ art::EventID{ 1, 0, 1 } };
  int reads = 0;
  ep.addDelayed(
    "daq", "V1495", "DAQ", "Hits", [&](std::type_info const& t) -> std::unique_ptr<art::EDProduct> {
      // The loader answers a request for the wrapped type or for void and refuses others before
      // counting, so reads counts only products really made.
      if (t != typeid(art::Wrapper<Hits>) && t != typeid(void)) return nullptr;
      ++reads;
      return std::make_unique<art::Wrapper<Hits>>(std::make_unique<Hits>(Hits{ { 9 } }));
    });
  EXPECT_EQ(reads, 0);
  // Asking for the wrong type must neither count as a read nor spoil the entry for the right
  // request below.
  EXPECT_EQ(ep.findProduct<std::vector<int>>("daq", "V1495"), nullptr);
  EXPECT_EQ(reads, 0);
  ASSERT_NE(ep.findProduct<Hits>("daq", "V1495"), nullptr);
  EXPECT_EQ(ep.findProduct<Hits>("daq", "V1495")->values, std::vector<int>{ 9 });
  // Two finds of the right type cost one read, because the principal keeps the product.
  EXPECT_EQ(reads, 1);
}

TEST(Framework, AProductAnOutputLoadedIsNotReadAgain)
{
  art::EventPrincipal ep{ art::EventID{ 1, 0, 1 } };
  int reads = 0;
  ep.addDelayed(
    "daq", "V1495", "DAQ", "Hits", [&](std::type_info const& t) -> std::unique_ptr<art::EDProduct> {
      if (t != typeid(art::Wrapper<Hits>) && t != typeid(void)) return nullptr;
      ++reads;
      return std::make_unique<art::Wrapper<Hits>>(std::make_unique<Hits>(Hits{ { 7 } }));
    });
  // An output knows the entry but not the C++ type, so load gives back a base pointer; the cast
  // further down relies on the loader having made a Wrapper<Hits>.
  auto const* loaded = ep.load(ep.entries().front());
  ASSERT_NE(loaded, nullptr);
  EXPECT_EQ(ep.findProduct<std::vector<int>>("daq", "V1495"), nullptr);
  auto const* found = ep.findProduct<Hits>("daq", "V1495");
  ASSERT_NE(found, nullptr);
  // Equal addresses show that the find returned the loaded object itself, not a second copy.
  EXPECT_EQ(found, static_cast<art::Wrapper<Hits> const*>(loaded)->product());
  EXPECT_EQ(reads, 1);
}

TEST(Framework, ReadingDelayedProductsIsTimedApartFromTheCaller)
{
  // Both ways in (a module's find, an output's load) count the loader's time, and only once.
  art::EventPrincipal ep{ art::EventID{ 1, 0, 1 } };
  auto const slow_loader = [](std::type_info const& t) -> std::unique_ptr<art::EDProduct> {
    if (t != typeid(art::Wrapper<Hits>) && t != typeid(void)) return nullptr;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return std::make_unique<art::Wrapper<Hits>>(std::make_unique<Hits>(Hits{ { 1 } }));
  };
  ep.addDelayed("daq", "V1495", "DAQ", "Hits", slow_loader);
  ep.addDelayed("daq", "V1720", "DAQ", "Hits", slow_loader);
  // Tests that ran earlier in this process may have added to the total, so only differences from
  // here are checked.
  double const before = art::delayedReadSeconds();
  ASSERT_NE(ep.findProduct<Hits>("daq", "V1495"), nullptr);
  // A sleep lasts at least its 20 ms but may last longer, hence a lower bound only.
  EXPECT_GE(art::delayedReadSeconds() - before, 0.02);
  // The last entry is V1720, still unread; its 20 ms bring the sum to at least 0.04 s.
  ASSERT_NE(ep.load(ep.entries().back()), nullptr);
  double const after_both = art::delayedReadSeconds();
  EXPECT_GE(after_both - before, 0.04);
  // Products already read cost the input nothing more.
  ASSERT_NE(ep.findProduct<Hits>("daq", "V1495"), nullptr);
  ASSERT_NE(ep.findProduct<Hits>("daq", "V1720"), nullptr);
  // Exact equality of doubles is right here, as nothing may be added at all.
  EXPECT_EQ(art::delayedReadSeconds(), after_both);
}

TEST(Framework, ClassAndFriendlyNames)
{
  EXPECT_EQ(art::className(typeid(std::vector<int>)), "std::vector<int>");
  EXPECT_EQ(art::className(typeid(std::vector<std::vector<float>>)),
            "std::vector<std::vector<float>>");
  EXPECT_EQ(art::className(typeid(std::string)), "std::string");
  // A vector becomes a plural "s" on its element's name and the colons go; a plain class, as on
  // the next line, just loses its colons.
  EXPECT_EQ(art::friendlyClassName("std::vector<artdaq::Fragment>"), "artdaqFragments");
  EXPECT_EQ(art::friendlyClassName("zorv::Online::Clusters"), "zorvOnlineClusters");
}

TEST(Framework, ServicesAreCreatedOnceAndWatchRunTransitions)
{
  auto& registry = art::ServiceRegistry::instance();
  ASSERT_TRUE(registry.hasFactory("Counter"));
  // Builds the service through the factory that DEFINE_ART_SERVICE registered under this name,
  // with step 3 in place of the default 1.
  registry.create("Counter", fhicl::ParameterSet::make("step: 3"));
  art::ServiceHandle<Counter> counter;
  EXPECT_EQ(counter->step, 3);
  EXPECT_EQ(&*counter, &*art::ServiceHandle<Counter>{});

  art::RunPrincipal rp{ art::RunID{ 42 } };
  art::ModuleDescription md{ "art", "EventProcessor", "" };
  // Runs the callback Counter registered in its constructor, which moves last_run from 0 to 42.
  registry.activityRegistry().sPreBeginRun.invoke(art::Run{ rp, md });
  EXPECT_EQ(counter->last_run, 42);
  // The registry is shared by the whole process, so the service is dropped before other tests run.
  registry.reset();
}

TEST(Framework, ExceptionsCarryCategoryMessageAndContext)
{
  cet::exception e{ "BadData" };
  e << "value " << 3 << " out of range";
  e.add_context("in module X/y");
  EXPECT_EQ(e.category(), "BadData");
  // The message alone, without the context; what() below adds the category frame and the context
  // line.
  EXPECT_EQ(e.explain_self(), "value 3 out of range");
  EXPECT_STREQ(e.what(),
               "---- BadData BEGIN\n  value 3 out of range\n  in module X/y\n---- BadData END\n");

  cet::exception hex{ "Format" };
  // Manipulators must last from one << to the next: hex turns 255 into ff, dec brings back 10, and
  // precision 3 cuts 3.14159 to 3.14.
  hex << "mask 0x" << std::hex << 255 << std::dec << " n " << 10 << " " << std::setprecision(3)
      << 3.14159;
  EXPECT_EQ(hex.explain_self(), "mask 0xff n 10 3.14");
}

TEST(Framework, FragmentMetadataIsCheckedBeforeItIsRead)
{
  struct Small
  {
    std::uint32_t a;
  };
  struct Large
  {
    std::uint64_t words[4];
  };
  artdaq::Fragment f{ 2 };
  EXPECT_FALSE(f.hasMetadata());
  EXPECT_THROW(f.metadata<Small>(), cet::exception);
  f.setMetadata(Small{ 7 });
  EXPECT_EQ(f.metadata<Small>()->a, 7u);
  EXPECT_EQ(f.dataSize(), 2u) << "metadata does not eat into the payload";
  // Large takes 32 bytes where a 4-byte Small was stored.
  EXPECT_THROW(f.metadata<Large>(), cet::exception)
    << "a larger record would read past the metadata";
  // Metadata can be set once; even a record of the same type is refused afterwards.
  EXPECT_THROW(f.setMetadata(Small{ 8 }), cet::exception);
}
