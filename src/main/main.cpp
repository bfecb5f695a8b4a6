// velto-tarnd: the node-network daemon of the suite.

#include "tn/daemon/run.hpp"
#include "tn/service/inventory.hpp"

int main(int argc, char** argv) { tn::daemon::run(argc, argv, tn::service::make_inventory); }
