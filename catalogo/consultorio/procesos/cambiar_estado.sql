UPDATE consultorio_agenda
SET estado = :estado
WHERE id = :id
RETURNING id, inicio, estado;
