// Git and language-server routes of the local API.

#include "core/localapi/localapiserver.h"

#include "core/localapi/localapiroutes.h"

using namespace LocalApiRoutes;

LocalApiReply LocalApiServer::routeGitTool(const LocalHttpRequest &request) const
{
    return LocalApiReply::now(error(request, 404, "Not Found", QStringLiteral("not_found"), QStringLiteral("Unknown path")));
}

LocalApiReply LocalApiServer::routeGitRun(const LocalHttpRequest &request) const
{
    return routeGitTool(request);
}

LocalApiReply LocalApiServer::routeLsp(const LocalHttpRequest &request) const
{
    return routeGitTool(request);
}
