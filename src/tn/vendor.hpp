#pragma once

// The one domain name of the system: it follows the at-sign in every SSH extension name
// and channel type name.
#define VENDOR_DOMAIN "tarnd.example"

// The extended key usage that a node certificate must list for a client with configured
// CA certificates to accept it (dotted-decimal, at most 31 characters).
#define NODE_EKU_OID "1.3.6.1.4.1.32473.1.1"
