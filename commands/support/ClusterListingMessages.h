// The catalogue messages of qxstatus's cluster listings: the multicluster configuration of -C, the floating resources of -F.
#pragma once

#include "api/CatalogMessage.h"

// Each default text here must equal its entry in messages/quorx.msg; a test
// compares the two through kClusterListingMessages.
namespace clmsg {

inline constexpr CatalogMessage UnableToRetrieve{
    15, 135, "%1$s: 2512-302 Unable to retrieve multicluster information from Schedd \"%2$s\" in cluster \"%3$s\".\n"};
inline constexpr CatalogMessage TypeCluster{15, 138, "%1$s: type = cluster\n"};
inline constexpr CatalogMessage InboundScheddPort{15, 139, "\tinbound_schedd_port = %1$d\n"};
inline constexpr CatalogMessage InboundHosts{15, 140, "\tinbound_hosts = %1$s\n"};
inline constexpr CatalogMessage OutboundHosts{15, 141, "\toutbound_hosts = %1$s\n"};
inline constexpr CatalogMessage IncludeUsers{15, 142, "\tinclude_users = %1$s\n"};
inline constexpr CatalogMessage ExcludeUsers{15, 143, "\texclude_users = %1$s\n"};
inline constexpr CatalogMessage IncludeGroups{15, 144, "\tinclude_groups = %1$s\n"};
inline constexpr CatalogMessage ExcludeGroups{15, 145, "\texclude_groups = %1$s\n"};
inline constexpr CatalogMessage IncludeClasses{15, 146, "\tinclude_classes = %1$s\n"};
inline constexpr CatalogMessage ExcludeClasses{15, 147, "\texclude_classes = %1$s\n"};
inline constexpr CatalogMessage Local{15, 148, "\tLocal = %1$s\n"};
inline constexpr CatalogMessage SendingRequest{15, 151,
                                               "%1$s: Sending request to Schedd \"%2$s\" in cluster \"%3$s\"\n\n"};
inline constexpr CatalogMessage NoScheddHost{15, 152, "%1$s: No Schedd host found for cluster \"%2$s\"\n\n"};
inline constexpr CatalogMessage OtherCluster{
    15, 157, "%1$s: The requested schedd \"%2$s\" is in cluster \"%3$s\" not in cluster \"%4$s\".\n\n"};
inline constexpr CatalogMessage SecureScheddPort{15, 158, "\tsecure_schedd_port = %1$d\n"};
inline constexpr CatalogMessage Security{15, 159, "\tmulticluster_security = %1$s\n"};
inline constexpr CatalogMessage SslCipherList{15, 160, "\tssl_cipher_list = %1$s\n"};
inline constexpr CatalogMessage GatewayVersionHead{15, 234, "\n%1$s schedd gateway Version:\n"};
inline constexpr CatalogMessage GatewayVersion{15, 235, "%1$s:   %2$s\n"};
inline constexpr CatalogMessage MainScaleAcross{15, 243, "\tmain_scale_across_cluster  = %1$s\n"};
inline constexpr CatalogMessage AllowScaleAcross{15, 244, "\tallow_scale_across_jobs = %1$s\n"};
inline constexpr CatalogMessage NoFloating{
    15, 106, "%1$s: No floating consumable resource is defined in this Quorix cluster.\n"};
inline constexpr CatalogMessage FloatingWithHosts{
    15, 108, "%1$s: 2512-299 If -F option is specified then a host list can not be specified.\n"};

}  // namespace clmsg

inline constexpr const CatalogMessage* kClusterListingMessages[] = {
    &clmsg::UnableToRetrieve, &clmsg::TypeCluster,     &clmsg::InboundScheddPort, &clmsg::InboundHosts,
    &clmsg::OutboundHosts,    &clmsg::IncludeUsers,    &clmsg::ExcludeUsers,      &clmsg::IncludeGroups,
    &clmsg::ExcludeGroups,    &clmsg::IncludeClasses,  &clmsg::ExcludeClasses,    &clmsg::Local,
    &clmsg::SendingRequest,   &clmsg::NoScheddHost,    &clmsg::OtherCluster,      &clmsg::SecureScheddPort,
    &clmsg::Security,         &clmsg::SslCipherList,   &clmsg::GatewayVersionHead, &clmsg::GatewayVersion,
    &clmsg::MainScaleAcross,  &clmsg::AllowScaleAcross,  &clmsg::NoFloating,        &clmsg::FloatingWithHosts,
};
