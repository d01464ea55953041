# The cluster node label lookup's targets.
