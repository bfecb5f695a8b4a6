"""What the URL channel's script tests share: the configuration of a node with the URL channel
on (its adaptor socket <work>/<name>-url.sock), that of a listening node, and a local client on
a node's adaptor."""

import grp
import os
import sys

import daemon_harness as harness

sys.path.insert(0, os.path.join(harness.BUILD_DIR, 'tools', 'urlcheck-standin'))
sys.path.insert(0, os.path.join(harness.SOURCE_DIR, 'tools', 'url-client'))
import url_client  # noqa: E402

# The socket files go to the process's own group.
OWN_GROUP = grp.getgrgid(os.getgid()).gr_name

EC_NO_URL_CHECK = 116
UC_ADULT_CONTENT = 3
UC_OWNERS_NOTICE = 13


def url_config(work, name, uplink=None, on=True):
    text = ('url_channel: %s\nurl_check_adaptor_path: "%s"\ntrusted_group: "%s"\n'
            % ('true' if on else 'false', adaptor_path(work, name), OWN_GROUP))
    if uplink is not None:
        text += 'url_uplink { %s }\n' % uplink
    return text


def adaptor_path(work, name):
    return os.path.join(work, name + '-url.sock')

