<SELECT 1>

	<x>café