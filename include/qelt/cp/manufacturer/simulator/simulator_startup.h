#pragma once
// Start and stop of the simulator back-end with the charging-point core, for a station process
// whose root service does not start the back-ends yet.

namespace qelt {
namespace cp {

class CPFactoryRegistry;

namespace simulator {

// The device manager's steps for the simulator back-end: its factory, its vendor manager (then
// each simulated charging point is logged with its state) and the stop of its tick thread.
void registerSimulatorFactory(CPFactoryRegistry& registry);
void registerSimulatorVendorManager();
void stopSimulatorManager();

// Registers the simulator's factory and vendor manager with the core, creates the charging points
// of the "charging_points" section (configuration loaded, station database open) and logs each
// simulated one with its state. Entries the core cannot create are logged by the core and skipped.
void startSimulatorBackend();
// Closes every open session (history rows finalised) and stops the tick thread.
void stopSimulatorBackend();

} // namespace simulator
} // namespace cp
} // namespace qelt
