#!/usr/bin/python3
"""Prints what python3-onnx reads from each model file, one "key value" line each:
file, nodes (op/name/domain: inputs > outputs), inputs and outputs with shapes,
value_info names, initializer names, opset imports. Fails when a file does not parse."""
import sys

import onnx


def shape(vi):
    t = vi.type.tensor_type
    if not t.HasField("shape"):
        return vi.name + "[?]"
    dims = [str(d.dim_value) if d.HasField("dim_value") else d.dim_param for d in t.shape.dim]
    return "%s:%d[%s]" % (vi.name, t.elem_type, ",".join(dims))


for path in sys.argv[1:]:
    m = onnx.load_from_string(open(path, "rb").read())
    g = m.graph
    print("file", path)
    print("nodes", ";".join("%s/%s/%s:%s>%s" % (n.op_type, n.name, n.domain, ",".join(n.input),
                                                  ",".join(n.output)) for n in g.node))
    print("attrs", ";".join("%s:%s" % (n.name, ",".join(a.name for a in n.attribute)) for n in g.node))
    print("inputs", " ".join(shape(v) for v in g.input))
    print("outputs", " ".join(shape(v) for v in g.output))
    print("value_info", " ".join(v.name for v in g.value_info))
    print("inits", " ".join(t.name for t in g.initializer))
    print("opsets", " ".join("%s:%d" % (o.domain, o.version) for o in m.opset_import))
