#pragma once
// String ids of the port opener.
#define IDS_FIREWALL_ENTRY_NAME 102 // "Zorvan Media Sharing Service"
