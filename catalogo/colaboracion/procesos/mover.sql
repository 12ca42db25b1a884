UPDATE colaboracion_tareas
SET estado = :estado,
    actualizada = CAST(strftime('%s', 'now') AS INTEGER) * 1000
WHERE id = :id
RETURNING id, titulo, estado;
