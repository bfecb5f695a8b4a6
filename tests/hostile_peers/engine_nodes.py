"""The two nodes of the engine-channel flood tests: node B serving downstream nodes with the
scanning-engine stand-in (optionally under a descriptor limit), and the honest node A, whose
local scanning client's scans run on B's engine. The stand-in, the floods and A's clients
are stopped at the test's end, however it ends."""

import grp
import os

import daemon_harness as harness
import standins

OWN_GROUP = grp.getgrgid(os.getgid()).gr_name


class engine_nodes_case(harness.daemon_test_case):

    def setUp(self):
        super().setUp()
        self.engine = None
        self.floods = []
        self.clients = []

    def tearDown(self):
        for client in self.clients:
            client.close()
        for flood in self.floods:
            flood.stop()
        super().tearDown()
        if self.engine:
            self.engine.stop()

    def path(self, name):
        return os.path.join(self.work, name)

    def start_b(self, descriptor_limit=None):
        self.engine = standins.scan_engine(self.path('se.sock'), self.path('se-record.json'))
        os.makedirs(self.path('b-tmp'), exist_ok=True)
        self.port_b = harness.free_port()
        prefix = ()
        if descriptor_limit is not None:
            prefix = ('prlimit', '--nofile=%d:%d' % (descriptor_limit, descriptor_limit), '--')
        text = (harness.listen_config(self.work, 'b', self.port_b)
                + 'engine_channel: true\ntemp_dir: "%s"\n' % self.path('b-tmp'))
        self.node_b = self.start_daemon(text, 'b', prefix=prefix,
                                        socket_paths={harness.ToBrannd.GET_SE_REQUEST: self.path('se.sock')})
        self.node_b.wait_line(r'^Notice: ENGINE channel: enabled$', timeout=20)
        return self.node_b

    def start_a(self):
        text = ('engine_channel: true\ntemp_dir: "%s"\nscan_engine_adaptor_path: "%s"\ntrusted_group: "%s"\n'
                'engine_uplink { socket { address: "127.0.0.1" port: %d } }\n'
                % (self.path('a-tmp'), self.path('a-se.sock'), OWN_GROUP, self.port_b))
        node_a = self.start_daemon(text, 'a')
        node_a.wait_line(r'^Notice: ENGINE channel: enabled$', timeout=20)
        return node_a
