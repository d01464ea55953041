// Validates Kubernetes objects against the API schema of kubernetes-models.
// Usage: node validate.js OBJECTS.json  (a JSON array of objects)
// Prints one line per object, "ok KIND NAME" or "invalid KIND NAME: ERROR";
// exits 1 when any object is invalid or of a kind the schema doesn't know.
"use strict";
const fs = require("fs");

function modelFor(apiVersion, kind) {
  const [group, version] = apiVersion.includes("/") ? apiVersion.split("/") : ["", apiVersion];
  const path = group === "" ? `kubernetes-models/${version}` : `kubernetes-models/${group}/${version}`;
  const model = require(path)[kind];
  if (typeof model !== "function") throw new Error(`no schema for ${apiVersion} ${kind}`);
  return model;
}

let failed = false;
for (const object of JSON.parse(fs.readFileSync(process.argv[2], "utf8"))) {
  const label = `${object.kind} ${object.metadata && object.metadata.name}`;
  try {
    const Model = modelFor(object.apiVersion, object.kind);
    new Model(object).validate();
    console.log(`ok ${label}`);
  } catch (error) {
    failed = true;
    console.log(`invalid ${label}: ${error.message}`);
  }
}
process.exit(failed ? 1 : 0);
