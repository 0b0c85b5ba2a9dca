# MonitorLiveTime: hand-made and simulated runs on both database back ends, and the later pass
# with OnlineRunInfo. The PostgreSQL server comes from the database tests' fixture.
trevan_test(test_MonitorLiveTime
  SOURCES MonitorLiveTime_test.cc ${CMAKE_SOURCE_DIR}/test/ArtServices/PgTestServer.cc
  LIBS quellarcore::DBInterface trevan::sim PostgreSQL::PostgreSQL)
add_dependencies(test_MonitorLiveTime trevan_ArtModules_MonitorLiveTime_module
  trevan_ArtModules_OnlineRunInfo_module)
