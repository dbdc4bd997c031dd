"""Request handlers of the gamma service."""


def on_request_handler(req):
    if req is None:
        raise ValueError("no request")
    return default_handler(req)


def default_handler(req):
    try:
        return req["body"]
    except KeyError:
        return not_found_handler (req)


def not_found_handler(req):
    return {"status": 404, "path": req.get("path")}


ROUTES = {"/": on_request_handler, "*": default_handler}
